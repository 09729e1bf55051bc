#pragma once
// The services of a heater thing: report requests answered from the stored
// state, and a new target temperature forwarded to the heater cloud. Every
// report goes to the event topic of the device's service, with the device ID
// text exactly as received as its service address; no command is answered
// on a failure, which is logged.
//
// A new target the heater cloud refuses for the moment (a failure that
// http::Failure::Retryable calls retryable: 429, 500, 502, 503, 504, a
// time-out, a failed connection, a call held back by the cloud's pace) is
// tried again on the
// cloud lane, without holding it up: after the Retry-After the cloud gave
// (or the time its pace gate has left), otherwise after a back-off that
// doubles from `first` to `longest`. A room has at most one retry scheduled:
// a new target for a room whose retry waits replaces the pending value, and
// that retry sends the newest one; an older target is never sent after a
// newer one. When the target lands, the usual set-point report goes out. A
// target that can never land (any other failure, or a next try that would
// come more than `give_up` after the target was given) is logged and the stored
// target of the room is reported, so the hub shows what the heater has; a
// logout (or a new login) drops pending targets without a word to the cloud,
// and so does a stop (a cancelled call).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "adapter/cloud_worker.hpp"
#include "adapter/config_service.hpp"
#include "base/error.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"
#include "cloud/client.hpp"
#include "cloud/model.hpp"

namespace adapter {

// How a refused target is tried again.
struct TargetRetry {
  std::chrono::steady_clock::duration first = std::chrono::seconds(5);     // the first back-off
  std::chrono::steady_clock::duration longest = std::chrono::minutes(5);   // back-offs double up to this
  std::chrono::steady_clock::duration give_up = std::chrono::hours(1);     // no retry after this age
};

class DeviceHandler {
 public:
  // `lane` is the cloud lane the set-point commands run on; retries are
  // queued there (it may be constructed after the handler, but before any
  // command comes).
  DeviceHandler(bus::Publisher& publisher, Service& config, cloud::Client& client, CloudWorker& lane,
                TargetRetry retry = {});

  // "cmd.meter.get_report".
  void handleMeterElecMessage(const std::string& device, const bus::Message& envelope);
  // "cmd.sensor.get_report".
  void handleSensorTempMessage(const std::string& device, const bus::Message& envelope);
  // "cmd.setpoint.set", "cmd.setpoint.get_report" and "cmd.mode.get_report".
  void handleThermostatMessage(const std::string& device, const bus::Message& envelope);

 private:
  void handleSetpointSet(const std::string& device, const bus::Message& envelope);
  void handleSetpointGet(const std::string& device, const bus::Message& envelope);
  base::Status setTemperature(std::int32_t home, std::int32_t room, double celsius);
  // One try of the pending target of `room` (the newest given), and on a
  // retryable refusal the room's one scheduled retry.
  void tryTarget(std::pair<std::int32_t, std::int32_t> room);
  // The target will not land: logs it and reports the room's stored target.
  void giveUp(const std::string& device, const std::string& why);
  base::Status sendSetpointReport(const std::string& device, double celsius, const bus::QuibMessage* request);
  // The stored device; logs the not-found line when it is not there.
  bool lookup(const std::string& device, cloud::DeviceLookup& found) const;

  bus::Publisher& publisher_;
  Service& config_;
  cloud::Client& client_;
  CloudWorker& lane_;
  const TargetRetry retry_;

  // A target not yet accepted by the heater cloud.
  struct Pending {
    std::uint64_t session = 0;     // the login session it was given in
    std::string device;            // the device ID text of the command, for the reports
    double celsius = 0;
    std::chrono::steady_clock::time_point since;  // when this target was given
    std::chrono::steady_clock::duration backoff{};  // the next wait without a Retry-After
  };
  // By home and room: an entry exists while (and only while) the room's one
  // retry is scheduled on the lane, so the scheduled retries are never more
  // than the rooms. Only touched on the cloud lane, so it needs no lock.
  std::map<std::pair<std::int32_t, std::int32_t>, Pending> pending_;
};

}  // namespace adapter
