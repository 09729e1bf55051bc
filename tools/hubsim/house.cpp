/*
 * Builds the fixed scenario for the simulated heater cloud and flattens a scenario's nested homes,
 * rooms and heaters into one list of rows. HeatersOf works on whatever scenario it is handed, so
 * it can also describe a house whose temperatures have changed since SampleHouse built it.
 */
#include "house.hpp"

namespace hubsim {

sim::HeaterScenario SampleHouse() {
  using sim::ScenarioHeater;
  using sim::ScenarioRoom;
  // Rooms start a little off their targets so that the thermostats work from
  // the start: some heat, some cool.
  ScenarioRoom living{3001, "Living room", 2140, 2200, true,
                      {ScenarioHeater{4001, "Living room window", "heater", 1200, 5230, true, 0, 0},
                       ScenarioHeater{4002, "Living room sofa", "heater", 800, 3115, true, 0, 0}}};
  // Starts 70 hundredths above its target and so cools, while the living room starts 60 below and
  // heats.
  ScenarioRoom bedroom{3002, "Bedroom", 1870, 1800, true,
                       {ScenarioHeater{4003, "Bedroom", "heater", 600, 1480, true, 0, 0}}};
  ScenarioRoom kitchen{3003, "Kitchen", 2050, 2100, true,
                       {ScenarioHeater{4004, "Kitchen", "heater", 1000, 2760, true, 0, 0}}};
  ScenarioRoom cabin{3004, "Cabin main room", 1210, 1200, true,
                     {ScenarioHeater{4005, "Cabin fireplace side", "heater", 1500, 12875, true, 0, 0},
                      ScenarioHeater{4006, "Cabin entrance", "heater", 1000, 6042, true, 0, 0}}};
  sim::ScenarioHome town{2001, "Town house", {living, bedroom, kitchen}};
  sim::ScenarioHome mountains{2002, "Mountain cabin", {cabin}};
  return sim::HeaterScenario{{sim::ScenarioUser{kUser, "active", {town, mountains}}}};
}

std::vector<HeaterView> HeatersOf(const sim::HeaterScenario& scenario, std::int32_t user) {
  std::vector<HeaterView> out;
  for (const auto& u : scenario.users) {
    if (u.id != user) continue;
    for (const auto& home : u.homes) {
      for (const auto& room : home.rooms) {
        for (const auto& heater : room.heaters) {
          // Both temperatures come from the room, so heaters sharing a room repeat them: 4001 and
          // 4002 both show 2140 and 2200 in SampleHouse.
          out.push_back({home.id, room.id, heater.id, heater.name, room.temperature, room.target_temperature,
                         heater.energy_wh});
        }
      }
    }
  }
  return out;
}

}  // namespace hubsim
