#pragma once
// The walk over the devices of the heater cloud records.

#include <functional>

#include "cloud/model.hpp"

namespace cloud {

// Visits the devices of a configuration: the first user's homes in order, in
// each home its rooms in order, in each room its devices in order; no user,
// no devices. A visit that returns false ends the walk; the result is false
// then.
bool ForEachDevice(const ConfigurationResponse& configuration,
                   const std::function<bool(const ConfigurationDevice&)>& visit);

}  // namespace cloud
