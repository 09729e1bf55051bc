#pragma once
// The adapter's persisted configuration and the service that owns it.
//
// `Config` is the common record config::Default (its keys at the top level)
// plus the poll interval, the heater cloud user, an error text and the last
// heater cloud configuration and state. It lives in "config.json" of the work
// directory (defaults file, data file, backup).
//
// `Service` guards the whole record with one reader/writer lock. Getters hold
// it for reading; setters and Logout hold it for writing and, when a value
// really changes, stamp ConfiguredAt and save inside the hold, so readers never
// see a half-made change, saves do not interleave and nothing is written for a
// value already held. Lock order: the service's lock, then the storage's.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cloud/config_store.hpp"
#include "cloud/model.hpp"
#include "framework/config.hpp"
#include "framework/storage.hpp"

namespace adapter {

struct Config : config::Default, storage::Record {
  std::string PollTimeMin;                    // "poll_time_min", decimal minutes as a JSON string
  std::int32_t UserID = 0;                    // "user": 0 never stored, -1 after a logout
  std::string Errors;                         // "errors"
  cloud::ConfigurationResponse AdaxConfiguration;  // "configuration"
  cloud::StateResponse AdaxState;             // "state"

  Config() = default;
  explicit Config(config::Default base) : config::Default(std::move(base)) {}

  // A JSON number for "poll_time_min" is taken as its decimal text (5 as
  // "5", 10.5 as "10.5"); a file keeps whichever form it was written in
  // until the next save writes the text.
  base::Status Overlay(const nlohmann::json& document) override;
  base::Result<nlohmann::ordered_json> ToJson() const override;
  std::vector<std::string_view> Keys() const override;
  std::function<void()> Checkpoint() override;
};

// Poll interval bounds, in minutes.
inline constexpr std::int32_t kMinPollTimeMin = 5;
inline constexpr std::int32_t kMaxPollTimeMin = 15;

class Service : public cloud::ConfigStore {
 public:
  // Takes the record and a storage built over it (config::NewStorage(*record, ...)).
  Service(std::unique_ptr<Config> record, std::unique_ptr<storage::Storage> storage);

  // Getters: one field as stored, under the read lock.
  std::string GetMQTTServerURI() const;
  std::string GetMQTTClientIDPrefix() const;
  std::string GetMQTTUsername() const;
  std::string GetMQTTPassword() const;
  std::string GetPollTimeMin() const override;
  std::int32_t GetUserID() const override;
  std::string GetWorkDir() const;
  std::string GetLogLevel() const;
  std::string GetLogFile() const;
  std::string GetLogFormat() const;
  std::string GetErrors() const;
  cloud::ConfigurationResponse GetAdaxConfiguration() const override;
  cloud::StateResponse GetAdaxState() const override;

  // Setters: under the write lock, set the field, stamp ConfiguredAt, save,
  // and return the save's error (the new value stays in memory either way).
  // A value equal to the one held (compared as values) changes nothing: no
  // stamp, no save.
  // SetPollTimeMin clamps to 5..15 first and logs each clamp at info level.
  base::Status SetPollTimeMin(std::int32_t minutes) override;
  base::Status SetUserID(std::int32_t user_id);
  // Stored unvalidated; the running logger's level is not touched.
  base::Status SetLogLevel(std::string_view level);
  // Replace the stored record whole and save, whatever the login session; a
  // save failure is returned after the record has been replaced in memory.
  base::Status SetAdaxConfiguration(const cloud::ConfigurationResponse& configuration);
  base::Status SetAdaxState(const cloud::StateResponse& state);

  // The login session, changed by SetUserID and Logout (see cloud::ConfigStore).
  std::uint64_t Session() const override;
  base::Result<bool> SetAdaxStateIn(std::uint64_t session, const cloud::StateResponse& state) override;
  base::Result<bool> SetAdaxConfigurationIn(std::uint64_t session,
                                           const cloud::ConfigurationResponse& configuration) override;

  // UserID -1, configuration and state emptied (users null), PollTimeMin "5",
  // ConfiguredAt stamped, saved; a save failure is logged, not returned.
  // Already logged out: a new session, nothing stamped or saved.
  void Logout();

  // What the load found worth a warning: first the storage's
  // (unknown keys with the known key they most resemble, fall-backs), then
  // each stored value that the adapter replaces, naming the key, the value
  // and what is used instead (a poll interval that is no whole number or
  // lies outside 5..15, a log level the logger does not know). Logged once
  // the logger is set up; --check prints them.
  std::vector<std::string> LoadWarnings() const;

  // A consistent copy of the whole record, taken under the read lock.
  Config Snapshot() const;
  // The record's JSON (as stored in the file) without the broker password,
  // taken under the read lock.
  base::Result<nlohmann::ordered_json> JsonWithoutPassword() const;

 private:
  friend base::Result<std::unique_ptr<Service>> NewConfigService(std::string_view workdir);
  // Reads the stored record, before the service is shared.
  base::Status Load();

  base::Status stamp_and_save();

  std::unique_ptr<Config> record_;
  std::unique_ptr<storage::Storage> storage_;
  mutable std::shared_mutex lock_;  // guards every field of *record_ and session_; taken before the storage's lock
  std::uint64_t session_ = 0;       // not stored: a new process starts a new count
};

// Builds the record from config::NewDefault(workdir), its storage with
// config::NewStorage, and loads it. A load failure is returned unchanged and
// no service is handed out.
base::Result<std::unique_ptr<Service>> NewConfigService(std::string_view workdir);

}  // namespace adapter
