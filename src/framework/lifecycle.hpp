#pragma once
// The app's lifecycle: the four states a hub app reports about itself (app,
// connection, configuration, authentication), and per-subscriber event queues
// that hear about every change.
//
//   auto lc = lifecycle::New();
//   auto events = lc->Subscribe("poller", 5);
//   lc->SetAppState(lifecycle::kAppRunning);
//   lc->WaitFor("main", lifecycle::kStateTypeApp, lifecycle::kAppRunning);
//
// Setters never block on a subscriber: a full queue loses the event, with a
// warning.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/bounded_queue.hpp"
#include "base/record_decoding.hpp"

namespace lifecycle {

// Names one of the four states.
using StateType = std::string;
// A value of a state. Any text may be set.
using State = std::string;

inline constexpr char kStateTypeApp[] = "APP_STATE";
inline constexpr char kStateTypeConnection[] = "CONN_STATE";
inline constexpr char kStateTypeConfig[] = "CONFIG_STATE";
inline constexpr char kStateTypeAuth[] = "AUTH_STATE";

// App state values.
inline constexpr char kAppStarting[] = "STARTING";
inline constexpr char kAppNotConfigured[] = "NOT_CONFIGURED";
inline constexpr char kAppRunning[] = "RUNNING";

// Configuration state values.
inline constexpr char kConfigNotConfigured[] = "NOT_CONFIGURED";
inline constexpr char kConfigInProgress[] = "IN_PROGRESS";
inline constexpr char kConfigConfigured[] = "CONFIGURED";

// Authentication state values.
inline constexpr char kAuthNA[] = "NA";
inline constexpr char kAuthNotAuthenticated[] = "NOT_AUTHENTICATED";
inline constexpr char kAuthAuthenticated[] = "AUTHENTICATED";

// Connection state values.
inline constexpr char kConnNA[] = "NA";
inline constexpr char kConnConnected[] = "CONNECTED";
inline constexpr char kConnDisconnected[] = "DISCONNECTED";

// Extra parameters of a change; empty for every change this app makes.
using Params = std::map<std::string, std::string>;

// One change of one state.
struct SystemEvent {
  lifecycle::StateType Type;  // the state that changed
  lifecycle::State State;     // its new value
  lifecycle::Params Params;   // extra parameters, usually none
};

// A subscriber's queue of changes. Shared between the lifecycle, which offers
// events without waiting, and the subscriber, which takes them.
using SystemEventChannel = std::shared_ptr<base::BoundedQueue<SystemEvent>>;

// The snapshot of the four states reported over the bus.
struct AppStates {
  std::string App;            // "app"
  std::string Connection;     // "connection"
  std::string Config;         // "config"
  std::string Auth;           // "auth"
  std::string LastErrorText;  // "last_error_text"
  std::string LastErrorCode;  // "last_error_code"

  bool operator==(const AppStates&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AppStates& s);
// Decodes an object onto the states as an overlay (base/record_decoding.hpp):
// keys that are present set their field, the rest keep theirs; a value of the
// wrong type throws base::DecodeError. A manifest's states match their keys
// regardless of case; from_json matches them exactly.
void DecodeRecord(const nlohmann::json& object, AppStates& s, base::KeyMatch keys = base::KeyMatch::kAnyCase);
void from_json(const nlohmann::json& j, AppStates& s);

class Lifecycle {
 public:
  // The initial states: app "STARTING", connection "NA", configuration
  // "NOT_CONFIGURED", authentication "NA"; no subscribers.
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // The four current values and the app's current error (empty texts while
  // there is none).
  AppStates GetAllStates() const;
  // The value of "APP_STATE", "CONN_STATE", "AUTH_STATE" or "CONFIG_STATE";
  // empty for any other type.
  State GetState(const StateType& type) const;

  State AppState() const;
  State ConnectionState() const;
  State AuthState() const;
  State ConfigState() const;

  // Each setter stores the value and announces the change to every
  // subscriber; setting the current value again announces nothing.
  void SetAppState(const State& state, const Params& params = {});
  void SetConnectionState(const State& state);
  void SetAuthState(const State& state);
  void SetConfigState(const State& state);

  // A transition of several states at once: the values are stored under one
  // lock, so a reader sees the states either all before or all after it, and
  // the changes are announced in the order given (an unchanged value is not
  // announced). Types other than the four are ignored.
  void SetStates(std::initializer_list<std::pair<StateType, State>> changes);

  // The app's current error, carried by every snapshot as "last_error_text"
  // and "last_error_code"; two empty texts say there is none. It is no state:
  // nothing is announced and the four states stay as they are.
  void SetLastError(std::string text, std::string code);

  // The subscriber's queue: a new one of the given capacity, or the queue the
  // id already has (the capacity is then ignored).
  SystemEventChannel Subscribe(const std::string& id, std::size_t capacity);
  // Removes the subscriber if it is there. Its queue is not closed; it simply
  // receives nothing more.
  void Unsubscribe(const std::string& id);

  // Returns once the state of `type` has the value `state`: at once when it
  // has it already, otherwise right after the change to it. Subscribes under
  // `id` (capacity 5) before it reads the state, so a change made while it
  // starts is not missed, and leaves no subscription behind when it returns.
  // The second form also gives up when `stop` is requested and then returns
  // false.
  void WaitFor(const std::string& id, const StateType& type, const State& state);
  bool WaitFor(const std::string& id, const StateType& type, const State& state, std::stop_token stop);

  // Capacity of the queue WaitFor subscribes.
  static constexpr std::size_t kWaitForCapacity = 5;

 private:
  void set_state(State Lifecycle::*field, const char* type, const State& state, const Params& params);
  // The field of a state type; nullptr for any other type.
  State Lifecycle::*field_of(const StateType& type);
  // Caller holds lock_ (for writing).
  void emit_state_change_event(const StateType& type, const State& state, const Params& params);

  // Lock order: lock_ before ch_lock_.
  mutable std::shared_mutex lock_;  // guards the four states and the error
  mutable std::shared_mutex ch_lock_;  // guards system_event_bus_
  std::map<std::string, SystemEventChannel> system_event_bus_;
  State app_state_;
  State connection_state_;
  State auth_state_;
  State config_state_;
  std::string last_error_text_;
  std::string last_error_code_;
};

std::unique_ptr<Lifecycle> New();

}  // namespace lifecycle
