#pragma once
// A fake heater cloud for tests and the demo: the heater maker's users
// endpoint and the partner proxy's configuration, state and control endpoints,
// served over plain HTTP on 127.0.0.1 at a free port.
//
//   sim::FakeHeaterCloud cloud(sim::FakeHeaterCloud::DefaultScenario());
//   cloud.SetHubToken("hub-token");
//   cloud.AddOAuthToken("oauth-token", 1001);
//   ... point the adapter at cloud.Url() ...
//   cloud.FailEndpoint(sim::HeaterEndpoint::kState, 500, "oops");
//   auto seen = cloud.RequestsTo(sim::HeaterEndpoint::kState);
//   cloud.Advance(std::chrono::minutes(5));   // rooms warm or cool, meters rise
//   cloud.ConnectionsSeen();                  // TCP connections the requests came on
//
// With TlsFiles it serves HTTPS with that certificate and key instead.
//
// Every request is recorded (method, path, headers, body). Control requests
// change the scenario, so a following state request shows the new target.
// An endpoint can be told to answer with a given status and body, to wait
// before it answers, or to hold its answer until released; a wait or a hold
// ends early when the cloud stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace sim {

enum class HeaterEndpoint { kUsers, kConfiguration, kState, kControl };

// The path each endpoint is served on.
std::string_view PathOf(HeaterEndpoint endpoint);

struct ScenarioHeater {
  std::int32_t id = 0;
  std::string name;
  std::string type = "heater";
  std::int32_t power_rating = 1000;
  std::int32_t energy_wh = 0;
  bool online = true;
  std::int64_t time_from = 0;
  std::int64_t time_to = 0;
};

struct ScenarioRoom {
  std::int32_t id = 0;
  std::string name;
  std::int32_t temperature = 0;         // hundredths of a degree
  std::int32_t target_temperature = 0;  // hundredths of a degree
  bool heating_enabled = true;
  std::vector<ScenarioHeater> heaters;
};

struct ScenarioHome {
  std::int32_t id = 0;
  std::string name;
  std::vector<ScenarioRoom> rooms;
};

struct ScenarioUser {
  std::int32_t id = 0;
  std::string status = "active";
  std::vector<ScenarioHome> homes;
};

struct HeaterScenario {
  std::vector<ScenarioUser> users;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  int remote_port = 0;  // the client's side of the connection it came on

  // Every value of the header, in order; names compare without regard to case.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first value of the header, or nullopt when it was not sent.
  std::optional<std::string> Header(std::string_view name) const;
};

// How the rooms of the scenario behave when time passes (Advance). Every room
// with heating enabled runs a thermostat: its heaters switch on when the room
// falls `hysteresis_low` below the target and off when it rises
// `hysteresis_high` above it. While they are on the room warms at
// `warm_per_hour` and each heater uses its power rating; otherwise the room
// cools at `cool_per_hour`, never below `floor`. Temperatures in hundredths of
// a degree.
struct Climate {
  std::int32_t warm_per_hour = 300;
  std::int32_t cool_per_hour = 120;
  std::int32_t hysteresis_low = 30;
  std::int32_t hysteresis_high = 20;
  std::int32_t floor = 500;
};

// What an endpoint does instead of its normal answer.
struct Fault {
  // Answer with this status and body; nullopt answers normally (after the delay).
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // How many requests the fault applies to; a negative count never runs out.
  int times = -1;
  // Hold the answer until Release (or Stop); after the delay, if any.
  bool hold = false;
  // Headers added to the answer ("Retry-After", ...).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // How many requests are answered normally before the fault applies.
  int after = 0;
};

// A PEM certificate and its private key, for serving HTTPS.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class FakeHeaterCloud {
 public:
  // Starts serving at once.
  explicit FakeHeaterCloud(HeaterScenario scenario = {});
  // Serves HTTPS; throws std::runtime_error when the files do not serve.
  FakeHeaterCloud(HeaterScenario scenario, const TlsFiles& tls);
  ~FakeHeaterCloud();
  FakeHeaterCloud(const FakeHeaterCloud&) = delete;
  FakeHeaterCloud& operator=(const FakeHeaterCloud&) = delete;

  // One user (1001) with one home (2001) holding a living room (3001, two
  // heaters 4001 and 4002) and a bedroom (3002, heater 4003).
  static HeaterScenario DefaultScenario();

  // "http://127.0.0.1:<port>" ("https://..." with TLS), the base URL of both
  // the users endpoint and the partner proxy.
  std::string Url() const;
  int Port() const { return port_; }

  // The partner proxy endpoints answer `refusal_status` (401 or 403) unless
  // "Authorization" is "Bearer " + this token. An empty token (the default)
  // accepts any request.
  void SetHubToken(std::string token, int refusal_status = 401);
  // The users endpoint answers {"id": user} for "Bearer " + token, and 401
  // with {"message":"denied"} for any token it does not know.
  void AddOAuthToken(std::string token, std::int32_t user);

  void SetScenario(HeaterScenario scenario);
  HeaterScenario Scenario() const;
  // Changes one value of the scenario; false when the room or heater is not there.
  bool SetRoomTemperature(std::int32_t room, std::int32_t hundredths);
  bool SetRoomTargetTemperature(std::int32_t room, std::int32_t hundredths);
  bool SetHeaterEnergy(std::int32_t heater, std::int32_t watt_hours);

  // Lets `elapsed` of simulated time pass (see Climate): temperatures drift,
  // energy counters rise. Values set since the last call (SetRoomTemperature,
  // control requests, ...) are taken as they are now.
  void Advance(std::chrono::milliseconds elapsed);
  void SetClimate(Climate climate);
  // Whether the heaters of the room are on at the moment; nullopt when the
  // room is not there.
  std::optional<bool> RoomHeating(std::int32_t room) const;

  // Called after every request to a known endpoint has been answered, with the
  // endpoint, the request and the answer's status; on the server's thread, so
  // it must not block. Replaces the previous observer; an empty one removes it.
  using Observer = std::function<void(HeaterEndpoint, const RecordedRequest&, int status)>;
  void SetObserver(Observer observer);

  void SetFault(HeaterEndpoint endpoint, Fault fault);
  void FailEndpoint(HeaterEndpoint endpoint, int status, std::string body, int times = -1);
  void DelayEndpoint(HeaterEndpoint endpoint, std::chrono::milliseconds delay, int times = -1);
  // Holds the endpoint's answers until Release: the request is recorded (so
  // WaitForRequests sees it) and waits.
  void HoldEndpoint(HeaterEndpoint endpoint, int times = -1);
  // Lets every answer of the endpoint held so far go; a hold without a count
  // ends here too, so later requests are answered at once.
  void Release(HeaterEndpoint endpoint);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(HeaterEndpoint endpoint) const;
  std::size_t CountOf(HeaterEndpoint endpoint) const;
  // How many TCP connections the requests since the last ClearRequests came
  // on (told apart by the client's port; a port is not handed out again
  // while its connection lingers, so the count of one test is exact).
  std::size_t ConnectionsSeen() const;
  void ClearRequests();
  // Waits until at least `count` requests reached the endpoint since the last
  // ClearRequests; false when `timeout` ran out first.
  bool WaitForRequests(HeaterEndpoint endpoint, std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops serving; requests that wait on a delay are answered at once.
  // The destructor calls it.
  void Stop();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};
  };

  void serve(std::unique_ptr<httplib::Server> server);

  Answer handle(HeaterEndpoint endpoint, const RecordedRequest& request);
  Answer answer_normally(HeaterEndpoint endpoint, const RecordedRequest& request);
  std::optional<Fault> take_fault(HeaterEndpoint endpoint);
  ScenarioRoom* find_room(std::int32_t room);

  // What Advance keeps between calls: the exact values behind the whole
  // hundredths and watt-hours of the scenario, and each thermostat's state.
  struct RoomClimate {
    double temperature = 0;      // hundredths, exact
    std::int32_t shown = 0;      // the value last written to the scenario
    bool heating = false;
  };
  struct HeaterMeter {
    double energy_wh = 0;
    std::int32_t shown = 0;
  };
  RoomClimate& climate_of(const ScenarioRoom& room);
  HeaterMeter& meter_of(const ScenarioHeater& heater);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  HeaterScenario scenario_;
  std::string hub_token_;
  int hub_token_refusal_ = 401;
  std::map<std::string, std::int32_t> oauth_tokens_;
  std::map<HeaterEndpoint, Fault> faults_;
  std::map<HeaterEndpoint, std::uint64_t> releases_;  // Release calls per endpoint
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  Climate climate_;
  std::map<std::int32_t, RoomClimate> rooms_;      // by room ID
  std::map<std::int32_t, HeaterMeter> meters_;     // by heater ID
  Observer observer_;

  std::jthread listener_;  // last: stopped and joined before the rest goes
};

}  // namespace sim
