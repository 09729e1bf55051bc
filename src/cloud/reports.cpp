/*
 * Builds the addresses and messages under which a heater appears on the bus, and converts the
 * cloud's integers into the values they carry. Processor reports take floats and answer no
 * request, while handler reports take doubles and pass the request on to NewMessage. Setpoints
 * travel as text in a string map, temperature and energy readings as numbers.
 */
#include "cloud/reports.hpp"

#include <fmt/format.h>

namespace cloud {

namespace {

bus::StrMap setpoint_value(std::string temp) {
  return bus::StrMap{{"type", kModeHeat}, {"temp", std::move(temp)}, {"unit", "C"}};
}

bus::Props unit(const char* name) { return bus::Props{{"unit", name}}; }

}  // namespace

std::string ThingAddress(std::int32_t device_id) { return std::to_string(device_id); }

// Just the service and the thing address vary; the other fields are the same for every heater.
bus::Address DeviceEventAddress(std::string_view service, std::string_view thing_address) {
  bus::Address addr;
  addr.PayloadType = std::string(bus::kPayloadJson);
  addr.MsgType = "evt";
  addr.ResourceType = "dev";
  addr.ResourceName = kAdapterName;
  addr.ResourceAddress = "1";
  addr.ServiceName = std::string(service);
  addr.ServiceAddress = std::string(thing_address);
  return addr;
}

float SingleCelsius(std::int32_t hundredths) { return static_cast<float>(hundredths) / 100.0f; }
float SingleKwh(std::int32_t watt_hours) { return static_cast<float>(watt_hours) / 1000.0f; }
double DoubleCelsius(std::int32_t hundredths) { return static_cast<double>(hundredths) / 100.0; }
double DoubleKwh(std::int32_t watt_hours) { return static_cast<double>(watt_hours) / 1000.0; }

// float to double is exact, so the six digits are those of the float itself.
std::string SetpointText(float celsius) { return fmt::format("{:f}", static_cast<double>(celsius)); }
// In double precision 2137 hundredths prints as "21.370000", where the float overload gives
// "21.370001".
std::string SetpointText(double celsius) { return fmt::format("{:f}", celsius); }

bus::QuibMessage ProcessorTemperatureReport(float celsius) {
  return bus::NewMessage(kEvtSensorReport, kServiceSensorTemp, "float", celsius, unit("C"));
}

bus::QuibMessage ProcessorSetpointReport(float celsius) {
  return bus::NewMessage(kEvtSetpointReport, kServiceThermostat, "str_map", setpoint_value(SetpointText(celsius)));
}

bus::QuibMessage ProcessorMeterReport(float kwh) {
  return bus::NewMessage(kEvtMeterReport, kServiceMeterElec, "float", kwh, unit("kWh"));
}

bus::QuibMessage HandlerTemperatureReport(double celsius, const bus::QuibMessage& request) {
  // The service is "sensor" here, where the processor's temperature report says "sensor_temp".
  return bus::NewMessage(kEvtSensorReport, "sensor", "float", celsius, unit("C"), std::nullopt, &request);
}

bus::QuibMessage HandlerMeterReport(double kwh, const bus::QuibMessage& request) {
  return bus::NewMessage(kEvtMeterReport, "meter", "float", kwh, unit("kWh"), std::nullopt, &request);
}

bus::QuibMessage HandlerSetpointReport(double celsius, const bus::QuibMessage* request) {
  // `request` is passed on as it is, null included, so one function serves both an answer and a
  // report after a set.
  return bus::NewMessage(kEvtSetpointReport, kServiceThermostat, "str_map", setpoint_value(SetpointText(celsius)),
                         std::nullopt, std::nullopt, request);
}

bus::QuibMessage ModeReport(const bus::QuibMessage& request) {
  // The mode is fixed text, taken neither from the heater nor from the request.
  return bus::NewMessage(kEvtModeReport, kServiceThermostat, "string", std::string(kModeHeat), std::nullopt,
                         std::nullopt, &request);
}

}  // namespace cloud
