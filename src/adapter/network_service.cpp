/*
 * Builds the announcement of a heater from constants and two inputs, the device ID and the name.
 * The thing's own fields are filled first, then its services, each put together by MakeService
 * with its properties and interfaces. The ID text goes unchanged into the thing's address, its
 * device ID and every service address. No state is kept between calls.
 */
#include "adapter/network_service.hpp"

#include <map>
#include <utility>
#include <vector>

namespace adapter {

namespace {

// Direction is seen from the thing: "in" for commands it takes, "out" for events it sends.
bus::Interface Intf(const char* direction, const char* msg_type, const char* value_type) {
  return bus::Interface{direction, msg_type, value_type, "1"};
}

bus::Service MakeService(std::string_view name, const char* alias, std::string_view device,
                         std::map<std::string, nlohmann::json> props, std::vector<bus::Interface> interfaces) {
  bus::Service s;
  s.Name = std::string(name);
  s.Alias = alias;
  s.Address = DeviceServiceAddress(name, device);
  s.Enabled = true;
  // The thing's own Groups list below names the same group, so a change belongs in both places.
  s.Groups = std::vector<std::string>{"ch_0"};
  s.Props = std::move(props);
  s.Tags = std::nullopt;
  s.PropSetReference = "";
  s.Interfaces = std::move(interfaces);
  return s;
}

}  // namespace

// Service "x" and device "42" give "/rt:dev/rn:adax/ad:1/sv:x/ad:42". The router passes the
// service address of a command's topic to DeviceHandler as the device ID.
std::string DeviceServiceAddress(std::string_view service, std::string_view device) {
  std::string address = "/rt:dev/rn:";
  address += kAdapterName;
  address += "/ad:1/sv:";
  address += service;
  address += "/ad:";
  address += device;
  return address;
}

bus::ThingInclusionReport NetworkService::MakeInclusionReport(std::string_view device, std::string_view name) const {
  const std::string id(device);

  bus::ThingInclusionReport r;
  r.IntegrationId = "";
  r.Address = id;
  r.Type = "";
  r.ProductHash = kAdapterName;
  r.Alias = "";
  r.CommTechnology = "wifi";
  r.ProductId = "";
  r.ProductName = std::string(name);
  r.ManufacturerId = kAdapterName;
  r.DeviceId = id;
  r.HwVersion = "1";
  r.SwVersion = "1";
  r.PowerSource = "ac";
  r.WakeUpInterval = "-1";
  r.Security = "";
  r.Tags = std::nullopt;
  r.Groups = std::vector<std::string>{"ch_0"};
  r.PropSets = std::nullopt;
  r.TechSpecificProps = std::nullopt;

  std::vector<bus::Service> services;
  // "heat" is the one mode and set-point offered, which is why DeviceHandler can answer a mode
  // request without looking the device up.
  services.push_back(MakeService(kServiceThermostat, "thermostat", id,
                                 {{"sup_modes", nlohmann::json::array({"heat"})},
                                  {"sup_setpoints", nlohmann::json::array({"heat"})}},
                                 {Intf("in", "cmd.setpoint.set", "str_map"),
                                  Intf("out", "evt.setpoint.report", "str_map"),
                                  Intf("in", "cmd.setpoint.get_report", "null"),
                                  Intf("in", "cmd.mode.set", "string"),
                                  Intf("in", "cmd.mode.get_report", "null"),
                                  Intf("out", "evt.mode.report", "string")}));
  services.push_back(MakeService(kServiceSensorTemp, "Temperature sensor", id,
                                 {{"sup_units", nlohmann::json::array({"C"})}},
                                 {Intf("in", "cmd.sensor.get_report", "null"),
                                  Intf("out", "evt.sensor.report", "float")}));
  // The unit has to agree with DeviceHandler, which passes the stored energy through
  // cloud::DoubleKwh before reporting it.
  services.push_back(MakeService(kServiceMeterElec, "Meter Elec", id,
                                 {{"sup_units", nlohmann::json::array({"kWh"})}},
                                 {Intf("in", "cmd.meter.get_report", "null"),
                                  Intf("out", "evt.meter.report", "float")}));
  r.Services = std::move(services);
  return r;
}

}  // namespace adapter
