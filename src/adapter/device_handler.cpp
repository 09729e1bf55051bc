// The services of a heater thing: report requests answered from the stored
// state, and a new target temperature forwarded to the heater cloud.

#include "adapter/device_handler.hpp"

#include <fmt/format.h>

#include "adapter/router_records.hpp"
#include "bus/logger.hpp"
#include "cloud/reports.hpp"

namespace adapter {

namespace {

// Highest target the heaters accept, in degrees.
constexpr double kMaxTargetCelsius = 35.0;

}  // namespace

DeviceHandler::DeviceHandler(bus::MqttTransport& transport, Service& config, cloud::Client& client)
    : transport_(transport), config_(config), client_(client) {}

bool DeviceHandler::lookup(const std::string& device, cloud::DeviceLookup& found) const {
  found = config_.GetAdaxState().GetByDeviceID(device);
  if (!found.Found) {
    logging::Error("<QUIBRouter> device ID not found: " + device);
    return false;
  }
  return true;
}

void DeviceHandler::handleMeterElecMessage(const std::string& device, const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  if (request.Type != "cmd.meter.get_report") return;
  logging::Info(fmt::format("<QUIBRouter> sending evt meter_elec for device ID: [{}]", device));
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  auto msg = cloud::HandlerMeterReport(cloud::DoubleKwh(found.Device.PowerUsage.Energy), request);
  auto address = cloud::DeviceEventAddress(cloud::kServiceMeterElec, device);
  if (auto st = transport_.Publish(address, msg); !st) {
    logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
  }
}

void DeviceHandler::handleSensorTempMessage(const std::string& device, const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  if (request.Type != "cmd.sensor.get_report") return;
  logging::Info(fmt::format("<QUIBRouter> sending evt sensor_temp for device ID: [{}]", device));
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  auto msg = cloud::HandlerTemperatureReport(cloud::DoubleCelsius(found.Room.Temperature), request);
  auto address = cloud::DeviceEventAddress(cloud::kServiceSensorTemp, device);
  if (auto st = transport_.Publish(address, msg); !st) {
    logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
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
    if (auto st = transport_.Publish(address, msg); !st) {
      logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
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
    logging::Error("<QUIBRouter> converting temp to float", {{"error", parsed.error()}});
    return;
  }
  double celsius = static_cast<double>(*parsed);
  if (celsius >= kMaxTargetCelsius) celsius = kMaxTargetCelsius;

  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  if (auto st = setTemperature(found.Home.ID, found.Room.ID, celsius); !st) {
    logging::Error("<QUIBRouter> setting temperature", {{"error", st.error()}});
    return;
  }
  if (auto st = sendSetpointReport(device, celsius, nullptr); !st) {
    logging::Error("<QUIBRouter> sending setpoint report", {{"error", st.error()}});
  }
}

void DeviceHandler::handleSetpointGet(const std::string& device, const bus::Message& envelope) {
  cloud::DeviceLookup found;
  if (!lookup(device, found)) return;
  if (auto st = sendSetpointReport(device, cloud::DoubleCelsius(found.Room.TargetTemperature), envelope.Payload.get());
      !st) {
    logging::Error("<QUIBRouter> sending setpoint report", {{"error", st.error()}});
  }
}

bus::Status DeviceHandler::setTemperature(std::int32_t home, std::int32_t room, double celsius) {
  auto st = client_.SetTemperature(config_.GetUserID(), home, room, celsius);
  if (!st) logging::Error("<QUIBRouter> setting temperature", {{"error", st.error()}});
  return st;
}

bus::Status DeviceHandler::sendSetpointReport(const std::string& device, double celsius,
                                           const bus::QuibMessage* request) {
  auto msg = cloud::HandlerSetpointReport(celsius, request);
  auto address = cloud::DeviceEventAddress(cloud::kServiceThermostat, device);
  return transport_.Publish(address, msg);
}

}  // namespace adapter
