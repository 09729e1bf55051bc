/*
 * Walks the devices of a configuration, first user only, for callbacks that need the device
 * without its home and room.
 */
#include "cloud/walk.hpp"

namespace cloud {

bool ForEachDevice(const ConfigurationResponse& configuration,
                   const std::function<bool(const ConfigurationDevice&)>& visit) {
  if (Count(configuration.Users) == 0) return true;
  const ConfigurationUser& user = configuration.Users->front();
  if (!user.Homes) return true;
  for (const auto& home : *user.Homes) {
    if (!home.Rooms) continue;
    for (const auto& room : *home.Rooms) {
      if (!room.Devices) continue;
      for (const auto& device : *room.Devices) {
        // The return leaves all three loops at once, so no later room or home is visited.
        if (!visit(device)) return false;
      }
    }
  }
  return true;
}

}  // namespace cloud
