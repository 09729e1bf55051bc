#pragma once
// The state processor: compares a freshly fetched heater state with the one
// stored in the configuration, publishes a report for every room
// temperature, target temperature and heater energy that changed, and stores
// the new state.
//
//   auto processor = cloud::NewProcessor(configStore, publisher);  // the transport
//   processor->ProcessInSession(state, session);  // changed values only
//   processor->ProcessFirst(state);               // every value
//
// Temperatures belong to a room, so a room's change is reported once on each
// heater in it. Values are compared as the cloud's integers (the reports carry
// them in single precision); a room or heater with no stored counterpart is
// reported at once. The new state is stored whatever was published. The
// processor keeps nothing between calls and takes no lock: two overlapping
// calls may both report the same change.

#include <cstdint>
#include <memory>
#include <string>

#include "bus/publisher.hpp"
#include "cloud/config_store.hpp"
#include "cloud/model.hpp"

namespace cloud {

class Processor {
 public:
  virtual ~Processor() = default;
  // Publishes every value, then stores the new state.
  virtual void ProcessFirst(const StateResponse& state) = 0;
  // Publishes the values of the first user's heaters that differ from the
  // stored state, then stores the new state. `session` is the login session
  // the state was fetched in (ConfigStore::Session, taken before the fetch):
  // when that session has ended, nothing is published, and a session that
  // ends while the state is processed keeps it from being stored.
  virtual void ProcessInSession(const StateResponse& state, std::uint64_t session) = 0;
};

class StateProcessor final : public Processor {
 public:
  StateProcessor(ConfigStore& config, bus::Publisher& publisher) : config_(config), publisher_(publisher) {}

  void ProcessFirst(const StateResponse& state) override { run(state, true, config_.Session()); }
  void ProcessInSession(const StateResponse& state, std::uint64_t session) override { run(state, false, session); }

 private:
  void run(const StateResponse& state, bool first, std::uint64_t session);
  // Reports what differs between `stored` (the state before) and `state`.
  void report_changes(const StateResponse& stored, const StateResponse& state, bool first);

  ConfigStore& config_;
  bus::Publisher& publisher_;
};

std::unique_ptr<Processor> NewProcessor(ConfigStore& config, bus::Publisher& publisher);

}  // namespace cloud
