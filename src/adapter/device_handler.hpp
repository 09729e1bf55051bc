#pragma once
// The services of a heater thing: report requests answered from the stored
// state, and a new target temperature forwarded to the heater cloud. Every
// report goes to the event topic of the device's service, with the device ID
// text exactly as received as its service address; no command is answered
// on a failure, which is only logged.

#include <cstdint>
#include <string>

#include "adapter/config_service.hpp"
#include "bus/error.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "cloud/client.hpp"
#include "cloud/model.hpp"

namespace adapter {

class DeviceHandler {
 public:
  DeviceHandler(bus::MqttTransport& transport, Service& config, cloud::Client& client);

  // "cmd.meter.get_report".
  void handleMeterElecMessage(const std::string& device, const bus::Message& envelope);
  // "cmd.sensor.get_report".
  void handleSensorTempMessage(const std::string& device, const bus::Message& envelope);
  // "cmd.setpoint.set", "cmd.setpoint.get_report" and "cmd.mode.get_report".
  void handleThermostatMessage(const std::string& device, const bus::Message& envelope);

 private:
  void handleSetpointSet(const std::string& device, const bus::Message& envelope);
  void handleSetpointGet(const std::string& device, const bus::Message& envelope);
  bus::Status setTemperature(std::int32_t home, std::int32_t room, double celsius);
  bus::Status sendSetpointReport(const std::string& device, double celsius, const bus::QuibMessage* request);
  // The stored device; logs the not-found line when it is not there.
  bool lookup(const std::string& device, cloud::DeviceLookup& found) const;

  bus::MqttTransport& transport_;
  Service& config_;
  cloud::Client& client_;
};

}  // namespace adapter
