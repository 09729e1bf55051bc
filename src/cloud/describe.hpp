#pragma once
// The heater cloud records in their record form, with the name of every field
// beside its value, as log lines and error texts show them.

#include <string>

#include "cloud/model.hpp"

namespace cloud {

// &{Users:[{ID:1 Status:active Homes:[...]}]}.
std::string DescribeConfiguration(const ConfigurationResponse& configuration);

// {Users:[{Id:1 Status:active Homes:[{ID:2 Rooms:[...]}]}]}.
std::string DescribeState(const StateResponse& state);

}  // namespace cloud
