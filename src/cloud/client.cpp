#include "cloud/client.hpp"

#include <fmt/format.h>

#include "bus/guarded_thread.hpp"
#include "bus/logger.hpp"

namespace cloud {

namespace {

bool status_ok(std::int32_t status) { return status / 100 == 2; }

bool tracing() { return logging::GetLevel() == logging::Level::kTrace; }

bus::Error status_error(std::string_view what, const http::Response& response) {
  return bus::Error::Format("<client> could not {}. status code: {}, response body: {}", what, response.status,
                            response.body);
}

}  // namespace

Client::Client(std::string access_token, ConfigStore& config, std::chrono::milliseconds timeout,
               std::string users_url)
    : access_token_(std::move(access_token)),
      config_(config),
      http_(timeout),
      users_url_(std::move(users_url)),
      store_thread_([this](std::stop_token stop) { bus::RunGuarded("<client>", [&] { store_loop(stop); }); }) {}

Client::~Client() {
  store_thread_.request_stop();
  if (store_thread_.joinable()) store_thread_.join();
}

std::unique_ptr<Client> NewClient(std::string access_token, ConfigStore& config) {
  return std::make_unique<Client>(std::move(access_token), config);
}

void Client::authorize_request(http::Request& request) const {
  request.AddHeader("Content-Type", "application/json");
  request.AddHeader("Authorization", "Bearer " + access_token_);
}

bus::Result<std::int32_t> Client::GetUsers(const std::string& oauth_token) const {
  http::Request request{"GET", users_url_, {}, {}};
  // The user's own token, not the hub's: no partner headers.
  request.AddHeader("Authorization", fmt::format("Bearer {}", oauth_token));

  auto response = http_.Do(request);
  if (!response) return response.error();
  if (!status_ok(response->status)) return status_error("get users", *response);

  auto users = ReadJson<UsersResponse>(response->body);
  if (!users) return users.error();
  return users->UserID;
}

bus::Result<ConfigurationResponse> Client::GetConfiguration(std::int32_t user_id) {
  return GetConfiguration(user_id, config_.Session());
}

bus::Result<ConfigurationResponse> Client::GetConfiguration(std::int32_t user_id, std::uint64_t session) {
  ConfigurationRequest body;
  body.UserIDs = std::vector<std::int32_t>{user_id};
  auto text = WriteJson(body);
  if (!text) return text.error();

  http::Request request{"POST", ConfigurationURL(), {}, std::move(*text)};
  authorize_request(request);
  if (tracing()) logging::Debug("<client> configuration request: " + http::RenderRequest(request));

  auto response = http_.Do(request);
  if (!response) return response.error();
  if (tracing()) logging::Debug("<client> configuration response: " + http::RenderResponse(*response));
  if (!status_ok(response->status)) return status_error("get configuration", *response);

  auto configuration = ReadJson<ConfigurationResponse>(response->body);
  if (!configuration) return configuration.error();
  {
    std::lock_guard lk(store_mu_);
    pending_ = PendingStore{session, *configuration};
  }
  store_cv_.notify_all();
  return configuration;
}

bus::Result<StateResponse> Client::GetState(std::int32_t user_id) const {
  StateRequest body;
  body.UserIDs = std::vector<std::int32_t>{user_id};
  body.WithTemperatures = true;
  body.WithPowerUsage = true;
  auto text = WriteJson(body);
  if (!text) return text.error();

  http::Request request{"POST", StateURL(), {}, std::move(*text)};
  authorize_request(request);
  if (tracing()) logging::Debug("<client> state request: " + http::RenderRequest(request));

  auto response = http_.Do(request);
  if (!response) return response.error();
  if (tracing()) logging::Debug("<client> state response: " + http::RenderResponse(*response));
  if (!status_ok(response->status)) return status_error("get state", *response);

  return ReadJson<StateResponse>(response->body);
}

bus::Status Client::SetTemperature(std::int32_t user_id, std::int32_t home_id, std::int32_t room_id,
                                   double celsius) const {
  logging::Info(fmt::format("<client> setting temperature: {:f} on home ID: {} and room ID: {}", celsius, home_id,
                            room_id));

  ControlRoom room{room_id, celsius * 100};
  ControlHome home{home_id, std::vector<ControlRoom>{room}};
  ControlUser user{user_id, std::vector<ControlHome>{home}};
  ControlRequest body{std::vector<ControlUser>{user}};
  auto text = WriteJson(body);
  if (!text) return text.error();

  http::Request request{"PUT", ControlURL(), {}, std::move(*text)};
  authorize_request(request);

  auto response = http_.Do(request);
  if (!response) return response.error();
  if (!status_ok(response->status)) return status_error("set temperature", *response);
  return {};
}

void Client::Cancel() { http_.Cancel(); }

void Client::WaitForStores() {
  std::unique_lock lk(store_mu_);
  // No time limit: the store thread finishes every store it has taken (a save).
  store_cv_.wait(lk, [&] { return !pending_ && !storing_; });
}

void Client::store_loop(std::stop_token stop) {
  std::unique_lock lk(store_mu_);
  for (;;) {
    // Returns early only when stopping; a pending configuration is still stored.
    if (!store_cv_.wait(lk, stop, [&] { return pending_.has_value(); })) return;
    PendingStore pending = std::move(*pending_);
    pending_.reset();
    storing_ = true;
    lk.unlock();
    bus::RunStep("<client>", [&] {
      auto stored = config_.SetAdaxConfigurationIn(pending.session, pending.configuration);
      if (!stored) {
        logging::Error("setting the Adax configuration", {{"error", stored.error()}});
      } else if (!*stored) {
        logging::Info("<client> configuration dropped: it was fetched for a login session that has ended");
      }
    });
    lk.lock();
    storing_ = false;
    store_cv_.notify_all();
  }
}

}  // namespace cloud
