#pragma once
// How this adapter describes itself to the hub's discovery requests.

#include "bus/discovery.hpp"

namespace adapter {

// The adapter's discovery description: resource "adax" of type "ad",
// technology "adax", devices added and removed by inclusion and exclusion.
bus::Resource GetDiscoveryResource();

}  // namespace adapter
