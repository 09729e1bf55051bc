#pragma once
// How a heater appears on the bus: its thing address, the event addresses of
// its three services, and the four reports published about it.
//
// Two senders build reports. The state processor derives its values from the
// cloud's integers in single precision (2137 hundredths → 21.37, "temp"
// "21.370001"); the device service handlers use double precision and answer
// a request (whose "uid" becomes the report's "corid").
//
//   auto addr = cloud::DeviceEventAddress(cloud::kServiceSensorTemp, cloud::ThingAddress(1234));
//   auto msg = cloud::ProcessorTemperatureReport(cloud::SingleCelsius(2150));
//   transport.Publish(addr, msg);   // pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:sensor_temp/ad:1234

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/address.hpp"
#include "bus/message.hpp"

namespace cloud {

// The adapter's name on the bus: the resource name of its topics and of its
// devices, and the service of its own commands.
inline constexpr char kAdapterName[] = "adax";

// Services of a heater thing.
inline constexpr char kServiceThermostat[] = "thermostat";
inline constexpr char kServiceSensorTemp[] = "sensor_temp";
inline constexpr char kServiceMeterElec[] = "meter_elec";

// Report types.
inline constexpr char kEvtSensorReport[] = "evt.sensor.report";
inline constexpr char kEvtSetpointReport[] = "evt.setpoint.report";
inline constexpr char kEvtMeterReport[] = "evt.meter.report";
inline constexpr char kEvtModeReport[] = "evt.mode.report";

// The only mode a thermostat reports.
inline constexpr char kModeHeat[] = "heat";

// The thing's address: the cloud's device ID in plain decimal ("1234", "-5").
std::string ThingAddress(std::int32_t device_id);

// The event address of one service of a heater thing:
// pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:<service>/ad:<thing address>.
bus::Address DeviceEventAddress(std::string_view service, std::string_view thing_address);

// Unit conversions from the cloud's integers.
float SingleCelsius(std::int32_t hundredths);  // hundredths of a degree ÷ 100, single precision
float SingleKwh(std::int32_t watt_hours);       // watt-hours ÷ 1000, single precision
double DoubleCelsius(std::int32_t hundredths);
double DoubleKwh(std::int32_t watt_hours);

// The "temp" text of a setpoint report: six digits after the point, from the
// exact value at the precision given (21.37f → "21.370001", 21.5 → "21.500000").
std::string SetpointText(float celsius);
std::string SetpointText(double celsius);

// Reports of the state processor: "corid" empty, values in single precision.
bus::QuibMessage ProcessorTemperatureReport(float celsius);  // "sensor_temp", {"unit": "C"}
bus::QuibMessage ProcessorSetpointReport(float celsius);     // "thermostat", str_map
bus::QuibMessage ProcessorMeterReport(float kwh);            // "meter_elec", {"unit": "kWh"}

// Reports of the device service handlers, values in double precision.
// Answers to a report request carry the request's "uid" as "corid".
bus::QuibMessage HandlerTemperatureReport(double celsius, const bus::QuibMessage& request);  // "sensor"
bus::QuibMessage HandlerMeterReport(double kwh, const bus::QuibMessage& request);            // "meter"
// After a set there is no request to answer: pass nullptr.
bus::QuibMessage HandlerSetpointReport(double celsius, const bus::QuibMessage* request);
bus::QuibMessage ModeReport(const bus::QuibMessage& request);

}  // namespace cloud
