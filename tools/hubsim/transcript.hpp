#pragma once
// The simulated hub's transcript: one line per bus message, heater cloud
// request or script step, written to a stream by several threads.
//
//   08:00:01.234  ->  cmd adax                     cmd.app.get_state
//   08:00:01.240  <-  rsp hubsim                   evt.app.state_report          app NOT_CONFIGURED, ...
//   08:00:03.101  ~>  cloud control                PUT                           room 3002: target 19.5 C

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "sim/fake_heater_cloud.hpp"

namespace hubsim {

// Directions of a transcript line.
inline constexpr std::string_view kToAdapter = "->";    // the hub (or its cloud bridge) to the adapter
inline constexpr std::string_view kFromAdapter = "<-";  // the adapter to the hub
inline constexpr std::string_view kToCloud = "~>";      // the adapter to the heater cloud

// A bus topic in a few words: the message type, the resource name (or type),
// and the service with its address when there is one.
//   pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:sensor_temp/ad:4001 -> "evt adax sensor_temp/4001"
//   pt:j1/mt:cmd/rt:discovery                               -> "cmd discovery"
// A topic that is not in the bus's form is returned as it is.
std::string ShortTopic(std::string_view topic);

// The value of a bus message in brief, as the hub's user wants to read it
// (temperatures with their unit, the four app states, the heater of an
// inclusion report, ...). Secrets (tokens) are never shown. Messages of other
// types show their value (compact JSON, or the text itself) cut at `width`
// characters.
std::string Brief(const nlohmann::json& message, std::size_t width = 70);

// The member `key` of a JSON object; null when `object` is not an object or
// has no such member. Received messages are read through it, so that a value
// of an unexpected shape never throws.
nlohmann::json Field(const nlohmann::json& object, std::string_view key);

// A JSON value in compact form for the transcript ("?" when it cannot be written).
std::string Compact(const nlohmann::json& value);

// Local wall-clock time as HH:MM:SS.mmm.
std::string ClockText(std::chrono::system_clock::time_point t);

// One transcript line: time, direction, topic, type and brief, in columns.
std::string Line(std::chrono::system_clock::time_point t, std::string_view direction, std::string_view topic,
                 std::string_view type, std::string_view brief);

// The transcript line of a bus message (its payload as received).
std::string BusLine(std::chrono::system_clock::time_point t, std::string_view direction, std::string_view topic,
                    std::string_view payload);

// The heater cloud's side of one request in brief: the user asked for, or the
// rooms and their new targets of a control request (room names from
// `scenario`), and the answer's status when it is not 200.
//   "room 3002 Bedroom: target 19.5 C"
std::string CloudBrief(sim::HeaterEndpoint endpoint, const sim::RecordedRequest& request, int status,
                       const sim::HeaterScenario& scenario);
std::string_view EndpointName(sim::HeaterEndpoint endpoint);

// Writes whole lines to a stream; safe to use from several threads.
class Transcript {
 public:
  explicit Transcript(std::ostream& out) : out_(out) {}

  void Write(std::string_view line);
  void Bus(std::string_view direction, std::string_view topic, std::string_view payload);
  void Cloud(std::string_view what, std::string_view method, std::string_view brief);
  // A note of the simulated hub itself (steps, start-up, results).
  void Note(std::string_view text);

 private:
  std::mutex mu_;  // one line at a time
  std::ostream& out_;
};

}  // namespace hubsim
