#pragma once
// Builds the inclusion report that announces one heater device to the hub as
// a thing with three services: a thermostat, a temperature sensor and an
// electricity meter.

#include <string>
#include <string_view>

#include "bus/inclusion_report.hpp"
#include "cloud/reports.hpp"

namespace adapter {

// The adapter's name, and the three services of every heater thing, as the
// cloud link reports them.
using cloud::kAdapterName;
using cloud::kServiceMeterElec;
using cloud::kServiceSensorTemp;
using cloud::kServiceThermostat;

// The service address the inclusion report announces for a device:
// "/rt:dev/rn:adax/ad:1/sv:<service>/ad:<device>".
std::string DeviceServiceAddress(std::string_view service, std::string_view device);

class NetworkService {
 public:
  // The report for the device whose cloud ID, in decimal, is `device` and
  // whose name is `name`. Never fails; every call builds new lists and maps.
  bus::ThingInclusionReport MakeInclusionReport(std::string_view device, std::string_view name) const;
};

}  // namespace adapter
