#pragma once
// What the heater cloud link (processor, poller) and the handlers that fetch
// from the heater cloud read from and store into the adapter's
// configuration. The adapter's configuration service implements it; tests
// use an in-memory one. StoreConfiguration is the one way a fetched
// configuration is stored.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "cloud/model.hpp"

namespace cloud {

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  // Heater cloud user ID: 0 when none was ever stored, -1 after a logout.
  virtual std::int32_t GetUserID() const = 0;

  // Poll interval in whole minutes as stored text; may be empty or not a
  // number (the caller parses it).
  virtual std::string GetPollTimeMin() const = 0;
  // Stores the interval clamped to 5..15 and saves. The poller owns the
  // interval and is the one that stores it (cloud::Poller::Reset).
  virtual base::Status SetPollTimeMin(std::int32_t minutes) = 0;

  // Last stored state and configuration (copies).
  virtual StateResponse GetAdaxState() const = 0;
  virtual ConfigurationResponse GetAdaxConfiguration() const = 0;

  // The login session: a number that changes whenever a user is stored or
  // logged out. Work that fetches from the heater cloud takes it before it
  // asks (before reading the user ID), and stores what it fetched only
  // while that session lasts, so a fetch still running at a logout cannot
  // bring the old user's heaters back.
  virtual std::uint64_t Session() const = 0;

  // Replace the stored state or configuration whole and save, for a record
  // fetched in `session`: compared and stored under one lock. false when the
  // session has ended since: nothing is changed or saved. A save failure is
  // returned after the record has been replaced in memory.
  virtual base::Result<bool> SetAdaxStateIn(std::uint64_t session, const StateResponse& state) = 0;
  virtual base::Result<bool> SetAdaxConfigurationIn(std::uint64_t session,
                                                   const ConfigurationResponse& configuration) = 0;
};

// Stores a configuration fetched from the heater cloud in `session` (taken
// before the user ID the fetch asked for). A configuration whose session has
// ended by now (a logout came meanwhile) is dropped with an info line; a
// failed store is logged. Either way the fetch it came from counts as done:
// the caller goes on with the configuration it holds.
void StoreConfiguration(ConfigStore& config, std::uint64_t session, const ConfigurationResponse& configuration);

class Client;
// Fetches the stored user's configuration and stores it as StoreConfiguration
// does, the session taken before the user ID. A failed fetch stores nothing
// and comes back as it is, for the caller to log.
base::Result<ConfigurationResponse> FetchAndStoreConfiguration(const Client& client, ConfigStore& config);

}  // namespace cloud
