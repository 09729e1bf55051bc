#pragma once
// The walk over the devices of the heater cloud records, the one order in
// which the adapter visits them (announcing, withdrawing, processing, looking
// a device up).

#include <concepts>

#include "cloud/model.hpp"

namespace cloud {

// Visits every device of a configuration or a state with its home and room:
// the first user's homes in list order, in each home its rooms in list order,
// in each room its devices in list order; an absent list is empty, and no
// user means no devices. `visit(home, room, device)` returns false to end the
// walk; the result is false then, true when every device was visited.
template <typename Response, typename Visit>
  requires std::same_as<Response, ConfigurationResponse> || std::same_as<Response, StateResponse>
bool ForEachDevice(const Response& response, Visit&& visit) {
  if (Count(response.Users) == 0) return true;
  const auto& user = response.Users->front();
  if (!user.Homes) return true;
  for (const auto& home : *user.Homes) {
    if (!home.Rooms) continue;
    for (const auto& room : *home.Rooms) {
      if (!room.Devices) continue;
      for (const auto& device : *room.Devices) {
        if (!visit(home, room, device)) return false;
      }
    }
  }
  return true;
}

}  // namespace cloud
