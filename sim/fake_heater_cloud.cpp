#include "sim/fake_heater_cloud.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include "base/json_writer.hpp"

namespace sim {

namespace {

using nlohmann::ordered_json;

// HTTP header names ignore case, so "authorization" matches "Authorization". The casts matter
// because std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string write(const ordered_json& value) {
  auto text = base::json::Write(value);
  return text.ok() ? *text : std::string("{}");
}

std::string message_body(std::string_view message) {
  ordered_json j;
  j["message"] = message;
  return write(j);
}

// Reads {"userIds": [1001, 1002]} into 1001 and 1002. Bad JSON, a missing key or an id that is not
// a number throws a nlohmann exception, which answer_normally() turns into a 400.
std::vector<std::int32_t> requested_users(const std::string& body) {
  auto j = nlohmann::json::parse(body);
  std::vector<std::int32_t> ids;
  for (const auto& id : j.at("userIds")) ids.push_back(id.get<std::int32_t>());
  return ids;
}

// Describes what is installed: names, types and power ratings, without readings, which state_of()
// gives under the same ids. ordered_json keeps the keys in the order they are assigned here.
ordered_json configuration_of(const ScenarioUser& user) {
  ordered_json homes = ordered_json::array();
  for (const auto& home : user.homes) {
    ordered_json rooms = ordered_json::array();
    for (const auto& room : home.rooms) {
      ordered_json devices = ordered_json::array();
      for (const auto& heater : room.heaters) {
        ordered_json d;
        d["id"] = heater.id;
        d["name"] = heater.name;
        d["type"] = heater.type;
        d["powerRating"] = heater.power_rating;
        devices.push_back(std::move(d));
      }
      ordered_json r;
      r["id"] = room.id;
      r["name"] = room.name;
      r["devices"] = std::move(devices);
      rooms.push_back(std::move(r));
    }
    ordered_json h;
    h["id"] = home.id;
    h["name"] = home.name;
    h["rooms"] = std::move(rooms);
    homes.push_back(std::move(h));
  }
  ordered_json u;
  u["id"] = user.id;
  u["status"] = user.status;
  u["homes"] = std::move(homes);
  return u;
}

// Nests the readings the way configuration_of() nests the descriptions, so a client can join the
// two by id.
ordered_json state_of(const ScenarioUser& user) {
  ordered_json homes = ordered_json::array();
  for (const auto& home : user.homes) {
    ordered_json rooms = ordered_json::array();
    for (const auto& room : home.rooms) {
      ordered_json devices = ordered_json::array();
      for (const auto& heater : room.heaters) {
        ordered_json usage;
        usage["timeFrom"] = heater.time_from;
        usage["timeTo"] = heater.time_to;
        usage["energy"] = heater.energy_wh;
        ordered_json d;
        d["id"] = heater.id;
        d["powerUsage"] = std::move(usage);
        d["online"] = heater.online;
        devices.push_back(std::move(d));
      }
      ordered_json r;
      r["id"] = room.id;
      r["heatingEnabled"] = room.heating_enabled;
      r["targetTemperature"] = room.target_temperature;
      r["temperature"] = room.temperature;
      r["devices"] = std::move(devices);
      rooms.push_back(std::move(r));
    }
    ordered_json h;
    h["id"] = home.id;
    h["rooms"] = std::move(rooms);
    homes.push_back(std::move(h));
  }
  ordered_json u;
  u["id"] = user.id;
  u["status"] = user.status;
  u["homes"] = std::move(homes);
  return u;
}

}  // namespace

std::string_view PathOf(HeaterEndpoint endpoint) {
  switch (endpoint) {
    case HeaterEndpoint::kUsers: return "/r-api/rest/users";
    case HeaterEndpoint::kConfiguration: return "/api/control/edge/proxy/adax/configuration";
    case HeaterEndpoint::kState: return "/api/control/edge/proxy/adax/state";
    case HeaterEndpoint::kControl: return "/api/control/edge/proxy/adax/control";
  }
  return "";
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

FakeHeaterCloud::FakeHeaterCloud(HeaterScenario scenario) : scenario_(std::move(scenario)) {
  serve(std::make_unique<httplib::Server>());
}

FakeHeaterCloud::FakeHeaterCloud(HeaterScenario scenario, const TlsFiles& tls) : scenario_(std::move(scenario)) {
  auto server = std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str());
  if (!server->is_valid()) throw std::runtime_error("fake heater cloud: the TLS certificate or key does not serve");
  tls_ = true;
  serve(std::move(server));
}

// Both constructors end here, after scenario_ and tls_ are set, because requests may be handled
// before this returns.
void FakeHeaterCloud::serve(std::unique_ptr<httplib::Server> server) {
  server_ = std::move(server);
  // Keep a connection for many requests, as the real cloud's front does (the
  // library's own default closes it after five).
  server_->set_keep_alive_max_count(1000);
  // An answer goes out at once, not held back for the client's ACK.
  server_->set_tcp_nodelay(true);
  auto route = [this](HeaterEndpoint endpoint) {
    return [this, endpoint](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded{req.method, req.path, {}, req.body, req.remote_port};
      for (const auto& [key, value] : req.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
        recorded.headers.emplace_back(key, value);
      }
      Answer answer = handle(endpoint, recorded);
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
      if (!answer.body.empty()) res.set_content(answer.body, answer.content_type.c_str());
      // Copied under mu_ but called without it, so an observer may use this object's locking
      // methods. It runs before httplib writes the response to the socket.
      Observer observer;
      {
        std::lock_guard lk(mu_);
        observer = observer_;
      }
      if (observer) observer(endpoint, recorded, answer.status);
    };
  };
  server_->Get(std::string(PathOf(HeaterEndpoint::kUsers)), route(HeaterEndpoint::kUsers));
  server_->Post(std::string(PathOf(HeaterEndpoint::kConfiguration)), route(HeaterEndpoint::kConfiguration));
  server_->Post(std::string(PathOf(HeaterEndpoint::kState)), route(HeaterEndpoint::kState));
  server_->Put(std::string(PathOf(HeaterEndpoint::kControl)), route(HeaterEndpoint::kControl));
  // Requests to anything else are recorded too, and answered 404.
  server_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404) return;
    // A 404 on a known path can come from handle(), for example for an unknown room, and that
    // request is recorded already.
    bool known = false;
    for (auto e : {HeaterEndpoint::kUsers, HeaterEndpoint::kConfiguration, HeaterEndpoint::kState,
                   HeaterEndpoint::kControl}) {
      known = known || req.path == PathOf(e);
    }
    if (known) return;
    RecordedRequest recorded{req.method, req.path, {}, req.body, req.remote_port};
    for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(recorded));
    }
    changed_.notify_all();
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake heater cloud: cannot bind a port on 127.0.0.1");
  listener_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server runs; wait for that.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHeaterCloud::~FakeHeaterCloud() { Stop(); }

// Wakes handlers that sit in a delay or a hold before stopping the server; the join waits for
// them, so an unreleased hold would otherwise block it. A second call, such as the destructor's
// after an explicit one, finds no thread to join.
void FakeHeaterCloud::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

// Ids differ across the whole tree because find_room(), rooms_ and meters_ look things up by id
// alone, whatever user or home they belong to.
HeaterScenario FakeHeaterCloud::DefaultScenario() {
  ScenarioRoom living{3001, "Living room", 2150, 2200, true,
                      {{4001, "Living room window", "heater", 1200, 1000, true, 0, 0},
                       {4002, "Living room door", "heater", 800, 2500, true, 0, 0}}};
  ScenarioRoom bedroom{3002, "Bedroom", 1900, 1800, true, {{4003, "Bedroom", "heater", 600, 300, true, 0, 0}}};
  ScenarioHome home{2001, "Home", {living, bedroom}};
  return HeaterScenario{{ScenarioUser{1001, "active", {home}}}};
}

std::string FakeHeaterCloud::Url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHeaterCloud::SetHubToken(std::string token, int refusal_status) {
  std::lock_guard lk(mu_);
  hub_token_ = std::move(token);
  hub_token_refusal_ = refusal_status;
}

void FakeHeaterCloud::AddOAuthToken(std::string token, std::int32_t user) {
  std::lock_guard lk(mu_);
  oauth_tokens_[std::move(token)] = user;
}

void FakeHeaterCloud::SetScenario(HeaterScenario scenario) {
  std::lock_guard lk(mu_);
  scenario_ = std::move(scenario);
  // The exact temperatures, meter values and heating states belong to the old scenario; left in
  // place, a new room with a reused id would inherit its thermostat state.
  rooms_.clear();
  meters_.clear();
}

HeaterScenario FakeHeaterCloud::Scenario() const {
  std::lock_guard lk(mu_);
  return scenario_;
}

// The caller holds mu_ and uses the pointer only while it does, as SetScenario() replaces the
// rooms it points into.
ScenarioRoom* FakeHeaterCloud::find_room(std::int32_t room) {
  for (auto& user : scenario_.users) {
    for (auto& home : user.homes) {
      for (auto& r : home.rooms) {
        if (r.id == room) return &r;
      }
    }
  }
  return nullptr;
}

// climate_of() notices the new value at the next Advance() by comparing it with the one it last
// wrote. False means no room has this id.
bool FakeHeaterCloud::SetRoomTemperature(std::int32_t room, std::int32_t hundredths) {
  std::lock_guard lk(mu_);
  ScenarioRoom* r = find_room(room);
  if (r != nullptr) r->temperature = hundredths;
  return r != nullptr;
}

bool FakeHeaterCloud::SetRoomTargetTemperature(std::int32_t room, std::int32_t hundredths) {
  std::lock_guard lk(mu_);
  ScenarioRoom* r = find_room(room);
  if (r != nullptr) r->target_temperature = hundredths;
  return r != nullptr;
}

bool FakeHeaterCloud::SetHeaterEnergy(std::int32_t heater, std::int32_t watt_hours) {
  std::lock_guard lk(mu_);
  for (auto& user : scenario_.users) {
    for (auto& home : user.homes) {
      for (auto& room : home.rooms) {
        for (auto& h : room.heaters) {
          if (h.id == heater) {
            h.energy_wh = watt_hours;
            return true;
          }
        }
      }
    }
  }
  return false;
}

// Caller holds mu_.
FakeHeaterCloud::RoomClimate& FakeHeaterCloud::climate_of(const ScenarioRoom& room) {
  // rooms_ keeps the exact temperature beside the rounded one in the scenario. If the exact value
  // is 2150.4 and the scenario still shows 2150, the fraction is kept; if a test set 1900, the
  // exact value restarts at 1900 and the heating state stays as it was.
  auto [it, added] = rooms_.try_emplace(room.id);
  RoomClimate& c = it->second;
  if (added) c.heating = room.heating_enabled && room.temperature < room.target_temperature;
  // A value set from outside since the last step replaces the exact one.
  if (added || room.temperature != c.shown) {
    c.temperature = room.temperature;
    c.shown = room.temperature;
  }
  return c;
}

// Caller holds mu_.
FakeHeaterCloud::HeaterMeter& FakeHeaterCloud::meter_of(const ScenarioHeater& heater) {
  // Same scheme as climate_of(): the fraction of a watt-hour survives between calls until
  // SetHeaterEnergy() writes a different number.
  auto [it, added] = meters_.try_emplace(heater.id);
  HeaterMeter& m = it->second;
  if (added || heater.energy_wh != m.shown) {
    m.energy_wh = heater.energy_wh;
    m.shown = heater.energy_wh;
  }
  return m;
}

// Each room is simulated on its own: the thermostat runs through the interval, the seconds with
// heating on are summed, and the heaters are then charged for them. Exact values live in rooms_
// and meters_ and only their rounded copies go into the scenario, so many short calls do not lose
// what rounding would drop.
void FakeHeaterCloud::Advance(std::chrono::milliseconds elapsed) {
  if (elapsed.count() <= 0) return;
  constexpr double kSecondsPerHour = 3600.0;
  std::lock_guard lk(mu_);
  const double total = std::chrono::duration<double>(elapsed).count();
  for (auto& user : scenario_.users) {
    for (auto& home : user.homes) {
      for (auto& room : home.rooms) {
        RoomClimate& c = climate_of(room);
        double on_seconds = 0;
        // One-second steps, so the thermostat switches at its thresholds
        // however long the whole interval is.
        for (double done = 0; done < total;) {
          // An interval of 2.5 s gives steps of 1, 1 and 0.5 s.
          const double dt = std::min(1.0, total - done);
          done += dt;
          // With a target of 2200 and both hysteresis values at 10, heating starts at 2190 or
          // below and stops at 2210 or above; in between neither branch applies and the last state
          // holds, which keeps it from flipping around the target.
          if (!room.heating_enabled) {
            c.heating = false;
          } else if (c.temperature <= room.target_temperature - climate_.hysteresis_low) {
            c.heating = true;
          } else if (c.temperature >= room.target_temperature + climate_.hysteresis_high) {
            c.heating = false;
          }
          if (c.heating) {
            c.temperature += climate_.warm_per_hour * dt / kSecondsPerHour;
            on_seconds += dt;
          } else if (c.temperature > climate_.floor) {
            // Cooling ends exactly at the floor; a room already below it is left alone.
            c.temperature = std::max<double>(climate_.floor, c.temperature - climate_.cool_per_hour * dt / kSecondsPerHour);
          }
        }
        // Setting shown together with the scenario's value keeps the next climate_of() from taking
        // this write for one from outside.
        room.temperature = c.shown = static_cast<std::int32_t>(std::lround(c.temperature));
        for (auto& heater : room.heaters) {
          HeaterMeter& m = meter_of(heater);
          // A rating of 1200 with 1800 heated seconds adds 1200 * 1800 / 3600 = 600 Wh.
          m.energy_wh += heater.power_rating * on_seconds / kSecondsPerHour;
          heater.energy_wh = m.shown = static_cast<std::int32_t>(std::lround(m.energy_wh));
        }
      }
    }
  }
}

void FakeHeaterCloud::SetClimate(Climate climate) {
  std::lock_guard lk(mu_);
  climate_ = climate;
}

std::optional<bool> FakeHeaterCloud::RoomHeating(std::int32_t room) const {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(room);
  if (it != rooms_.end()) return it->second.heating;
  // A room Advance() has not touched yet has no thermostat state, so the starting rule of
  // climate_of() is applied to the scenario.
  for (const auto& user : scenario_.users) {
    for (const auto& home : user.homes) {
      for (const auto& r : home.rooms) {
        if (r.id == room) return r.heating_enabled && r.temperature < r.target_temperature;
      }
    }
  }
  return std::nullopt;
}

void FakeHeaterCloud::SetObserver(Observer observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

void FakeHeaterCloud::SetFault(HeaterEndpoint endpoint, Fault fault) {
  std::lock_guard lk(mu_);
  faults_[endpoint] = std::move(fault);
}

void FakeHeaterCloud::FailEndpoint(HeaterEndpoint endpoint, int status, std::string body, int times) {
  Fault fault;
  fault.status = status;
  fault.body = std::move(body);
  fault.content_type = "text/plain";
  fault.times = times;
  SetFault(endpoint, std::move(fault));
}

// With no status set, the request is answered normally once the delay is over.
void FakeHeaterCloud::DelayEndpoint(HeaterEndpoint endpoint, std::chrono::milliseconds delay, int times) {
  Fault fault;
  fault.delay = delay;
  fault.times = times;
  SetFault(endpoint, std::move(fault));
}

void FakeHeaterCloud::HoldEndpoint(HeaterEndpoint endpoint, int times) {
  Fault fault;
  fault.hold = true;
  fault.times = times;
  SetFault(endpoint, std::move(fault));
}

void FakeHeaterCloud::Release(HeaterEndpoint endpoint) {
  {
    std::lock_guard lk(mu_);
    // A counter rather than a flag, so each release frees the requests held at that moment and
    // none that are held later.
    ++releases_[endpoint];
    auto it = faults_.find(endpoint);
    // An unlimited hold ends with the release, while a counted one stays for the requests it has
    // left.
    if (it != faults_.end() && it->second.hold && it->second.times < 0) faults_.erase(it);
  }
  changed_.notify_all();
}

// Requests already held or delayed carry their own copy of the fault and keep waiting for their
// delay, Release() or Stop().
void FakeHeaterCloud::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> FakeHeaterCloud::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHeaterCloud::RequestsTo(HeaterEndpoint endpoint) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == PathOf(endpoint)) out.push_back(r);
  }
  return out;
}

std::size_t FakeHeaterCloud::CountOf(HeaterEndpoint endpoint) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == PathOf(endpoint); }));
}

// Counts distinct client ports, since each open connection has its own: five requests over one
// kept-alive connection count as 1. ClearRequests() starts the count again.
std::size_t FakeHeaterCloud::ConnectionsSeen() const {
  std::lock_guard lk(mu_);
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.remote_port);
  return ports.size();
}

void FakeHeaterCloud::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Counts what was recorded since the last ClearRequests(), so requests that came before the call
// count too. handle() records before it applies a fault, which lets a test wait for a held request
// to arrive and then release it.
bool FakeHeaterCloud::WaitForRequests(HeaterEndpoint endpoint, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
             return r.path == PathOf(endpoint);
           })) >= count;
  });
}

std::optional<Fault> FakeHeaterCloud::take_fault(HeaterEndpoint endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end()) return std::nullopt;
  if (it->second.after > 0) {
    --it->second.after;
    return std::nullopt;
  }
  Fault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

// The lock is dropped during both waits, so other requests, Release() and SetScenario() go on, and
// the reply is built from the scenario as it stands afterwards. A fault without a status only
// postpones the normal answer.
FakeHeaterCloud::Answer FakeHeaterCloud::handle(HeaterEndpoint endpoint, const RecordedRequest& request) {
  std::unique_lock lk(mu_);
  requests_.push_back(request);
  changed_.notify_all();
  std::optional<Fault> fault = take_fault(endpoint);
  if (fault && fault->delay.count() > 0) {
    changed_.wait_for(lk, fault->delay, [&] { return stopping_; });
  }
  if (fault && fault->hold) {
    const std::uint64_t seen = releases_[endpoint];
    changed_.wait(lk, [&] { return stopping_ || releases_[endpoint] != seen; });
  }
  if (fault && fault->status) return Answer{*fault->status, fault->body, fault->content_type, fault->headers};
  return answer_normally(endpoint, request);
}

// Caller holds mu_.
FakeHeaterCloud::Answer FakeHeaterCloud::answer_normally(HeaterEndpoint endpoint, const RecordedRequest& request) {
  if (endpoint == HeaterEndpoint::kUsers) {
    std::string auth = request.Header("Authorization").value_or("");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.starts_with(kBearer)) {
      auto it = oauth_tokens_.find(auth.substr(kBearer.size()));
      if (it != oauth_tokens_.end()) {
        ordered_json j;
        j["id"] = it->second;
        return Answer{200, write(j)};
      }
    }
    return Answer{401, message_body("denied")};
  }

  if (!hub_token_.empty() && request.Header("Authorization").value_or("") != "Bearer " + hub_token_) {
    return Answer{hub_token_refusal_, message_body(hub_token_refusal_ == 403 ? "forbidden" : "unauthorized")};
  }

  try {
    if (endpoint == HeaterEndpoint::kControl) {
      auto j = nlohmann::json::parse(request.body);
      for (const auto& u : j.at("users")) {
        for (const auto& h : u.at("homes")) {
          for (const auto& r : h.at("rooms")) {
            ScenarioRoom* room = find_room(r.at("id").get<std::int32_t>());
            if (room == nullptr) return Answer{404, message_body("room not found")};
            room->target_temperature = static_cast<std::int32_t>(std::lround(r.at("targetTemperature").get<double>()));
          }
        }
      }
      return Answer{200, "{}"};
    }

    ordered_json users = ordered_json::array();
    for (std::int32_t id : requested_users(request.body)) {
      for (const auto& user : scenario_.users) {
        if (user.id != id) continue;
        users.push_back(endpoint == HeaterEndpoint::kState ? state_of(user) : configuration_of(user));
      }
    }
    ordered_json body;
    body["users"] = std::move(users);
    return Answer{200, write(body)};
  } catch (const nlohmann::json::exception& e) {
    return Answer{400, message_body(e.what())};
  }
}

}  // namespace sim
