#pragma once
// The state processor: compares a freshly fetched heater state with the one
// stored in the configuration, publishes a report for every room
// temperature, target temperature and heater energy that changed, and stores
// the new state.
//
//   auto processor = cloud::NewProcessor(configStore, transport);
//   processor->Process(state);       // changed values only
//   processor->ProcessFirst(state);  // every value
//
// Temperatures belong to a room, so a room's change is reported once on each
// heater in it. Values are compared as the cloud's integers (the reports carry
// them in single precision); a room or heater with no stored counterpart is
// reported at once. The new state is stored whatever was published. The
// processor keeps nothing between calls and takes no lock: two overlapping
// calls may both report the same change.

#include <memory>
#include <string>

#include "bus/mqtt_transport.hpp"
#include "cloud/config_store.hpp"
#include "cloud/model.hpp"

namespace cloud {

class Processor {
 public:
  virtual ~Processor() = default;
  // Publishes the values of the first user's heaters that differ from the
  // stored state, then stores the new state.
  virtual void Process(const StateResponse& state) = 0;
  // Publishes every value, then stores the new state.
  virtual void ProcessFirst(const StateResponse& state) = 0;
};

class StateProcessor final : public Processor {
 public:
  StateProcessor(ConfigStore& config, bus::MqttTransport& mqtt) : config_(config), mqtt_(mqtt) {}

  void Process(const StateResponse& state) override { run(state, false); }
  void ProcessFirst(const StateResponse& state) override { run(state, true); }

 private:
  void run(const StateResponse& state, bool first);

  ConfigStore& config_;
  bus::MqttTransport& mqtt_;
};

std::unique_ptr<Processor> NewProcessor(ConfigStore& config, bus::MqttTransport& mqtt);

}  // namespace cloud
