#pragma once
// The adapter's only door to the heater cloud: who an OAuth token belongs to
// (the heater maker's API), and through the partner proxy the user's
// configuration, the user's current state and a room's new target.
//
//   cloud::SetPartnerURLs(environment);            // once, at start-up
//   cloud::Client client(hubToken);
//   auto state = client.GetState(userID);          // Result<StateResponse>
//   auto st = client.SetTemperature(user, home, room, 21.5);
//
// Every call is bounded by one overall time-out (30 seconds by default) and
// retries nothing itself (a refused new target is tried again by its caller,
// adapter::DeviceHandler). A status outside 200-299 fails with an error that begins
// "<client> could not" and carries the status and the first 512 bytes of the
// body; other failures (sending, reading JSON) come back as they are. A
// failed call's error carries an http::Failure (http::FailureOf): its kind,
// status and Retry-After, and whether it is worth trying again.
// At trace level the partner calls log their request and response as HTTP
// wire text with the "Authorization" value masked.
//
// The client keeps the cloud's pace: after a 429 or 503 with Retry-After, no
// call goes to that API (the partner proxy, or the users API; each has its
// own gate) until that time. A call made inside the wait is not sent and
// fails with a Failure of kind kPaced whose retry_after is the time left.
// The connections of one call are kept for the next (http::Client).
//
// The hub token is renewed while the process runs (cloud::HubToken): a 401 or
// 403 from the partner proxy asks the cloud bridge for the token again
// (through Options::token_fetch, paced), and the refused call is made once
// more with a new token; a call refused again fails as refused. The client
// tells its LinkHealth what the partner proxy answers (a call answered, the
// hub token refused for good); the poller tells it about its polls. The
// users API (the user's own OAuth token) has nothing to do with the hub
// token: its 401 is a failure like any other.
//
// The client only asks and answers: what it fetches is returned, nothing is
// stored (a caller stores a fetched configuration with
// cloud::StoreConfiguration). Calls may run on several threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cloud/http.hpp"
#include "cloud/hub_token.hpp"
#include "cloud/link_health.hpp"
#include "cloud/model.hpp"
#include "cloud/pace_gate.hpp"
#include "cloud/urls.hpp"

namespace cloud {

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = http::Client::kDefaultTimeout;
  // How much of a failed answer's body its error text quotes.
  static constexpr std::size_t kQuotedBodyBytes = 512;

  // The two APIs the client calls, each with its own pace.
  enum class Api { kPartner, kUsers };

  struct Options {
    SteadyNow now;        // the clock of the pace gates and the hub token; empty: the steady clock
    http::Client::Options http;
    TokenFetch token_fetch;  // asks the cloud bridge for the hub token; empty: never renewed
    TokenPace token_pace;
    LinkHealth::Options health;  // its clock, when empty, is `now`
  };

  // `access_token` is the hub's token, sent to the partner proxy.
  // `users_url` is where GetUsers asks (by default the heater maker's API).
  explicit Client(std::string access_token, std::chrono::milliseconds timeout = kDefaultTimeout,
                  std::string users_url = UsersURL(), Options options = {});
  ~Client() = default;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The heater cloud user ID of the account the OAuth token belongs to
  // (0 when the answer has no "id").
  base::Result<std::int32_t> GetUsers(const std::string& oauth_token) const;

  // The user's homes, rooms and heaters.
  base::Result<ConfigurationResponse> GetConfiguration(std::int32_t user_id) const;

  // The user's current temperatures, targets and energy.
  base::Result<StateResponse> GetState(std::int32_t user_id) const;

  // Sets a room's target, in degrees Celsius (sent as hundredths, not rounded).
  base::Status SetTemperature(std::int32_t user_id, std::int32_t home_id, std::int32_t room_id,
                             double celsius) const;

  // How long the API asked to be left alone still; zero when calls may go.
  std::chrono::steady_clock::duration PaceLeft(Api api) const;

  // The process is stopping: calls in flight are abandoned and fail, later
  // calls fail at once, an ask for a new hub token gives up.
  void Cancel();

  // The health of the link to the heater cloud, which the poller reports to.
  LinkHealth& Health() const { return health_; }
  // The hub token partner calls carry now.
  std::string HubTokenNow() const { return hub_token_.Current(); }

 private:
  void authorize_request(http::Request& request, const std::string& token) const;
  // Sends a partner proxy request (built without its headers) with the hub
  // token; a refused token is renewed and the request sent once more. `trace`
  // names the call in the trace lines; nullptr renders nothing.
  base::Result<http::Response> send_partner(const http::Request& request, const char* trace) const;
  base::Result<http::Response> send_with(const http::Request& request, const std::string& token,
                                        const char* trace) const;
  // The failure of a call held back by the API's pace, or nullopt.
  std::optional<base::Error> paced(Api api, std::string_view what) const;
  // The failure of an answer outside 2xx; a 429 or 503 with Retry-After
  // closes the API's gate for that long.
  base::Error status_failure(Api api, std::string_view what, const http::Response& response) const;
  PaceGate& gate(Api api) const { return api == Api::kPartner ? partner_gate_ : users_gate_; }

  http::Client http_;
  const std::string users_url_;
  mutable PaceGate partner_gate_;
  mutable PaceGate users_gate_;
  mutable HubToken hub_token_;
  mutable LinkHealth health_;
};

// `token_fetch` renews a refused hub token (empty: never renewed).
std::unique_ptr<Client> NewClient(std::string access_token, TokenFetch token_fetch = {});

}  // namespace cloud
