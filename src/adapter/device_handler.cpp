// The services of a heater thing: report requests answered from the stored
// state, and a new target temperature forwarded to the heater cloud, tried
// again on the cloud lane while the cloud refuses it for the moment.

#include "adapter/device_handler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "adapter/router_records.hpp"
#include "base/logger.hpp"
#include "cloud/http.hpp"
#include "cloud/reports.hpp"

namespace adapter {

namespace {

// Highest target the heaters accept, in degrees.
constexpr double kMaxTargetCelsius = 35.0;

}  // namespace

DeviceHandler::DeviceHandler(bus::Publisher& publisher, Service& config, cloud::Client& client,
                             CloudWorker& lane, TargetRetry retry)
    : publisher_(publisher), config_(config), client_(client), lane_(lane), retry_(retry) {}

bool DeviceHandler::lookup(const std::string& device, cloud::DeviceLookup& found) const {
  found = config_.GetAdaxState().GetByDeviceID(device);
  if (!found.Found) {
    base::logging::Error("<QUIBRouter> device ID not found: " + device);
    return false;
  }
  return true;
}

void DeviceHandler::handleMeterElecMessage(const std::string& device, const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  if (request.Type != "cmd.meter.get_report") return;
  base::logging::Info(fmt::format("<QUIBRouter> sending evt meter_elec for device ID: [{}]", device));
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  auto msg = cloud::HandlerMeterReport(cloud::DoubleKwh(found.Device.PowerUsage.Energy), request);
  auto address = cloud::DeviceEventAddress(cloud::kServiceMeterElec, device);
  if (auto st = publisher_.Publish(address, msg); !st) {
    base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
  }
}

void DeviceHandler::handleSensorTempMessage(const std::string& device, const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  if (request.Type != "cmd.sensor.get_report") return;
  base::logging::Info(fmt::format("<QUIBRouter> sending evt sensor_temp for device ID: [{}]", device));
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  auto msg = cloud::HandlerTemperatureReport(cloud::DoubleCelsius(found.Room.Temperature), request);
  auto address = cloud::DeviceEventAddress(cloud::kServiceSensorTemp, device);
  if (auto st = publisher_.Publish(address, msg); !st) {
    base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
  }
}

void DeviceHandler::handleThermostatMessage(const std::string& device, const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  if (request.Type == "cmd.setpoint.set") {
    handleSetpointSet(device, envelope);
  } else if (request.Type == "cmd.setpoint.get_report") {
    handleSetpointGet(device, envelope);
  } else if (request.Type == "cmd.mode.get_report") {
    // Every heater heats; the cloud is not asked and any device gets the answer.
    auto msg = cloud::ModeReport(request);
    auto address = cloud::DeviceEventAddress(cloud::kServiceThermostat, device);
    if (auto st = publisher_.Publish(address, msg); !st) {
      base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    }
  }
}

void DeviceHandler::handleSetpointSet(const std::string& device, const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  std::string temp;
  if (auto members = request.GetStrMapValue(); members) {
    if (auto it = (*members)->find("temp"); it != (*members)->end()) temp = it->second;
  }
  auto parsed = ParseSingle(temp);
  if (!parsed) {
    base::logging::Error("<QUIBRouter> converting temp to float", {{"error", parsed.error()}});
    return;
  }
  double celsius = static_cast<double>(*parsed);
  if (celsius >= kMaxTargetCelsius) celsius = kMaxTargetCelsius;

  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  const std::pair room{found.Home.ID, found.Room.ID};
  const auto [it, fresh] = pending_.try_emplace(room);
  Pending& pending = it->second;
  pending.session = config_.Session();
  pending.device = device;
  pending.celsius = celsius;
  pending.since = std::chrono::steady_clock::now();
  if (!fresh) {
    // The room's retry is scheduled already: it sends this target instead of
    // the older one, which is never sent again.
    base::logging::Info(fmt::format("<QUIBRouter> target {:f} for device ID: [{}] waits for the retry of the room",
                              celsius, device));
    return;
  }
  pending.backoff = retry_.first;
  tryTarget(room);
}

void DeviceHandler::tryTarget(std::pair<std::int32_t, std::int32_t> room) {
  auto it = pending_.find(room);
  if (it == pending_.end()) return;
  Pending& pending = it->second;
  if (config_.Session() != pending.session) {
    base::logging::Info(fmt::format("<QUIBRouter> dropping target {:f} for device ID: [{}]: the login has ended",
                              pending.celsius, pending.device));
    pending_.erase(it);
    return;
  }

  auto st = setTemperature(room.first, room.second, pending.celsius);
  if (config_.Session() != pending.session) {
    // A logout came while the call was out (it does not wait for a retry):
    // its things are withdrawn, so nothing is reported or tried again.
    base::logging::Info(fmt::format("<QUIBRouter> dropping target {:f} for device ID: [{}]: the login has ended",
                              pending.celsius, pending.device));
    pending_.erase(it);
    return;
  }
  if (st) {
    const std::string device = pending.device;
    const double celsius = pending.celsius;
    pending_.erase(it);
    if (auto sent = sendSetpointReport(device, celsius, nullptr); !sent) {
      base::logging::Error("<QUIBRouter> sending setpoint report", {{"error", sent.error()}});
    }
    return;
  }

  const auto* failure = cloud::http::FailureOf(st.error());
  if (lane_.Stopped() || (failure != nullptr && failure->kind == cloud::http::FailureKind::kCancelled)) {
    // The process is stopping: nothing more goes out.
    pending_.erase(it);
    return;
  }
  if (failure == nullptr || !failure->Retryable()) {
    const std::string device = pending.device;
    pending_.erase(it);
    giveUp(device, st.error().text());
    return;
  }

  // The cloud's own word on when to come back (its Retry-After, or what the
  // pace gate has left of an earlier one) wins over the back-off.
  std::chrono::steady_clock::duration wait =
      std::max<std::chrono::steady_clock::duration>(failure->retry_after.value_or(std::chrono::seconds(0)),
                                                    client_.PaceLeft(cloud::Client::Api::kPartner));
  const bool backing_off = wait <= std::chrono::steady_clock::duration::zero();
  if (backing_off) wait = pending.backoff;
  // No try comes later than `give_up` after the target was given: when the
  // next one would, the target is given up now rather than an hour late.
  const auto now = std::chrono::steady_clock::now();
  if (now + wait - pending.since > retry_.give_up) {
    const std::string device = pending.device;
    pending_.erase(it);
    giveUp(device, fmt::format("still refused after retrying (no try left within {} s of the first): {}",
                               std::chrono::duration_cast<std::chrono::seconds>(retry_.give_up).count(),
                               st.error().text()));
    return;
  }
  if (backing_off) pending.backoff = std::min(pending.backoff * 2, retry_.longest);
  base::logging::Info(fmt::format("<QUIBRouter> retrying target {:f} for device ID: [{}] in {} ms", pending.celsius,
                            pending.device, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  // The room's one scheduled retry: a newer target of the room replaces the
  // pending value, and this sends it. Refused only after a stop.
  if (!lane_.PostAfter(wait, [this, room] { tryTarget(room); })) pending_.erase(it);
}

void DeviceHandler::giveUp(const std::string& device, const std::string& why) {
  base::logging::Error("<QUIBRouter> target not set, reporting the stored target",
                 {{"device", device}, {"error", why}});
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  if (auto st = sendSetpointReport(device, cloud::DoubleCelsius(found.Room.TargetTemperature), nullptr); !st) {
    base::logging::Error("<QUIBRouter> sending setpoint report", {{"error", st.error()}});
  }
}

void DeviceHandler::handleSetpointGet(const std::string& device, const bus::Message& envelope) {
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  if (auto st = sendSetpointReport(device, cloud::DoubleCelsius(found.Room.TargetTemperature), envelope.Payload.get());
      !st) {
    base::logging::Error("<QUIBRouter> sending setpoint report", {{"error", st.error()}});
  }
}

base::Status DeviceHandler::setTemperature(std::int32_t home, std::int32_t room, double celsius) {
  auto st = client_.SetTemperature(config_.GetUserID(), home, room, celsius);
  if (!st) base::logging::Error("<QUIBRouter> setting temperature", {{"error", st.error()}});
  return st;
}

base::Status DeviceHandler::sendSetpointReport(const std::string& device, double celsius,
                                           const bus::QuibMessage* request) {
  auto msg = cloud::HandlerSetpointReport(celsius, request);
  auto address = cloud::DeviceEventAddress(cloud::kServiceThermostat, device);
  return publisher_.Publish(address, msg);
}

}  // namespace adapter
