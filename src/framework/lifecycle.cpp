#include "framework/lifecycle.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/logger.hpp"

namespace lifecycle {

void to_json(nlohmann::ordered_json& j, const AppStates& s) {
  j = nlohmann::ordered_json::object();
  j["app"] = s.App;
  j["connection"] = s.Connection;
  j["config"] = s.Config;
  j["auth"] = s.Auth;
  j["last_error_text"] = s.LastErrorText;
  j["last_error_code"] = s.LastErrorCode;
}

void DecodeRecord(const nlohmann::json& object, AppStates& s, base::KeyMatch keys) {
  const base::FieldRules rules{.keys = keys};
  base::DecodeField(object, "app", s.App, rules);
  base::DecodeField(object, "connection", s.Connection, rules);
  base::DecodeField(object, "config", s.Config, rules);
  base::DecodeField(object, "auth", s.Auth, rules);
  base::DecodeField(object, "last_error_text", s.LastErrorText, rules);
  base::DecodeField(object, "last_error_code", s.LastErrorCode, rules);
}

void from_json(const nlohmann::json& j, AppStates& s) { DecodeRecord(j, s, base::KeyMatch::kExact); }

Lifecycle::Lifecycle()
    : app_state_(kAppStarting),
      connection_state_(kConnNA),
      auth_state_(kAuthNA),
      config_state_(kConfigNotConfigured) {}

std::unique_ptr<Lifecycle> New() { return std::make_unique<Lifecycle>(); }

AppStates Lifecycle::GetAllStates() const {
  std::shared_lock lk(lock_);
  AppStates s;
  s.App = app_state_;
  s.Connection = connection_state_;
  s.Config = config_state_;
  s.Auth = auth_state_;
  s.LastErrorText = last_error_text_;
  s.LastErrorCode = last_error_code_;
  return s;
}

void Lifecycle::SetLastError(std::string text, std::string code) {
  std::unique_lock lk(lock_);
  last_error_text_ = std::move(text);
  last_error_code_ = std::move(code);
}

State Lifecycle::GetState(const StateType& type) const {
  std::shared_lock lk(lock_);
  if (type == kStateTypeApp) return app_state_;
  if (type == kStateTypeAuth) return auth_state_;
  if (type == kStateTypeConnection) return connection_state_;
  if (type == kStateTypeConfig) return config_state_;
  return {};
}

State Lifecycle::AppState() const {
  std::shared_lock lk(lock_);
  return app_state_;
}

State Lifecycle::ConnectionState() const {
  std::shared_lock lk(lock_);
  return connection_state_;
}

State Lifecycle::AuthState() const {
  std::shared_lock lk(lock_);
  return auth_state_;
}

State Lifecycle::ConfigState() const {
  std::shared_lock lk(lock_);
  return config_state_;
}

void Lifecycle::SetAppState(const State& state, const Params& params) {
  set_state(&Lifecycle::app_state_, kStateTypeApp, state, params);
}

void Lifecycle::SetConnectionState(const State& state) {
  set_state(&Lifecycle::connection_state_, kStateTypeConnection, state, {});
}

void Lifecycle::SetAuthState(const State& state) {
  set_state(&Lifecycle::auth_state_, kStateTypeAuth, state, {});
}

void Lifecycle::SetConfigState(const State& state) {
  set_state(&Lifecycle::config_state_, kStateTypeConfig, state, {});
}

// The member pointer lets one body serve the four single-state setters.
void Lifecycle::set_state(State Lifecycle::*field, const char* type, const State& state, const Params& params) {
  // The write lock is held while announcing, so announcements of different
  // changes never interleave and every subscriber sees them in order.
  std::unique_lock lk(lock_);
  // Compared under the write lock, so two threads setting the same new value produce one
  // announcement.
  if (this->*field == state) return;
  this->*field = state;
  emit_state_change_event(type, state, params);
}

State Lifecycle::*Lifecycle::field_of(const StateType& type) {
  if (type == kStateTypeApp) return &Lifecycle::app_state_;
  if (type == kStateTypeAuth) return &Lifecycle::auth_state_;
  if (type == kStateTypeConnection) return &Lifecycle::connection_state_;
  if (type == kStateTypeConfig) return &Lifecycle::config_state_;
  return nullptr;
}

void Lifecycle::SetStates(std::initializer_list<std::pair<StateType, State>> changes) {
  std::unique_lock lk(lock_);
  for (const auto& [type, state] : changes) {
    State Lifecycle::*field = field_of(type);
    // The comparison is with the value held at this point, so a type listed twice with different
    // values can be announced twice, in list order.
    if (field == nullptr || this->*field == state) continue;
    this->*field = state;
    // The lock is still held here, so a subscriber that reacts to the first event by calling
    // GetState waits until the whole list is stored.
    emit_state_change_event(type, state, {});
  }
}

void Lifecycle::emit_state_change_event(const StateType& type, const State& state, const Params& params) {
  std::shared_lock lk(ch_lock_);
  for (const auto& [id, ch] : system_event_bus_) {
    if (!ch->TryPush(SystemEvent{type, state, params})) {
      base::logging::Warn(fmt::format("lifecycle: state event listener for ID {} is busy, state change event {} for {} was dropped",
                                id, type, state));
    }
  }
}

SystemEventChannel Lifecycle::Subscribe(const std::string& id, std::size_t capacity) {
  std::unique_lock lk(ch_lock_);
  auto it = system_event_bus_.find(id);
  if (it != system_event_bus_.end()) return it->second;
  auto ch = std::make_shared<base::BoundedQueue<SystemEvent>>(capacity);
  system_event_bus_.emplace(id, ch);
  return ch;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  std::unique_lock lk(ch_lock_);
  system_event_bus_.erase(id);
}

void Lifecycle::WaitFor(const std::string& id, const StateType& type, const State& state) {
  // A default stop_token can never be stopped, so this form has no stop request to end it.
  WaitFor(id, type, state, std::stop_token{});
}

bool Lifecycle::WaitFor(const std::string& id, const StateType& type, const State& state, std::stop_token stop) {
  // Subscribe before reading, so that a change made between the reading and
  // the subscription still reaches the queue.
  SystemEventChannel ch = Subscribe(id, kWaitForCapacity);
  // Use an id that no other subscriber has: the wait would take that subscriber's events, and the
  // Unsubscribe on return would remove it.
  if (GetState(type) == state) {
    Unsubscribe(id);
    return true;
  }
  while (true) {
    // No time limit: the state comes from another thread (a login, which may
    // take any time); a stop or the queue's closing ends the wait.
    std::optional<SystemEvent> ev = ch->Pop(stop);
    if (!ev) {
      // Stopped (or the queue was closed by its owner).
      Unsubscribe(id);
      return false;
    }
    // The event decides, not the current state, so the state may have moved on by the time this
    // returns. Events that do not match are dropped.
    if (ev->Type == type && ev->State == state) {
      Unsubscribe(id);
      return true;
    }
  }
}

}  // namespace lifecycle
