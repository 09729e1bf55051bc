#pragma once
// The sample house the simulated heater cloud serves: one user with two homes,
// four rooms and six named heaters, and the tokens that open it.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/fake_heater_cloud.hpp"

namespace hubsim {

inline constexpr char kHubToken[] = "hubsim-hub-token";
inline constexpr char kUserToken[] = "hubsim-user-token";
inline constexpr std::int32_t kUser = 1001;

sim::HeaterScenario SampleHouse();

// One heater with the values of its room, as the hub should see them.
struct HeaterView {
  std::int32_t home = 0;
  std::int32_t room = 0;
  std::int32_t id = 0;
  std::string name;
  std::int32_t temperature = 0;         // hundredths of a degree
  std::int32_t target_temperature = 0;  // hundredths of a degree
  std::int32_t energy_wh = 0;
};

// Every heater of the user's homes, in the order the cloud lists them.
std::vector<HeaterView> HeatersOf(const sim::HeaterScenario& scenario, std::int32_t user);

}  // namespace hubsim
