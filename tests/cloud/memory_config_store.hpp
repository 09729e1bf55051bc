#pragma once
// An in-memory ConfigStore for the heater cloud link's tests: it keeps what it
// is given (clamping the poll interval is the configuration service's part,
// tested there), records the poll intervals handed to it, counts the stores
// made, and its stores can be told to fail.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cloud/config_store.hpp"

namespace cloudtest {

class MemoryConfigStore : public cloud::ConfigStore {
 public:
  std::int32_t GetUserID() const override {
    std::lock_guard lk(mu_);
    return user_id_;
  }
  // Starts a new login session, as the configuration service does.
  void SetUserID(std::int32_t id) {
    std::lock_guard lk(mu_);
    user_id_ = id;
    ++session_;
  }
  // Ends the session as a logout does: user -1, records emptied.
  void Logout() {
    std::lock_guard lk(mu_);
    user_id_ = -1;
    state_ = {};
    configuration_ = {};
    ++session_;
  }

  std::uint64_t Session() const override {
    std::lock_guard lk(mu_);
    return session_;
  }
  // Compared and stored under one hold, as the configuration service does.
  base::Result<bool> SetAdaxStateIn(std::uint64_t session, const cloud::StateResponse& state) override {
    std::lock_guard lk(mu_);
    if (session != session_) return false;
    state_ = state;
    ++state_stores_;
    if (fail_state_store_) return base::Error("storage: cannot save state");
    return true;
  }
  base::Result<bool> SetAdaxConfigurationIn(std::uint64_t session,
                                           const cloud::ConfigurationResponse& configuration) override {
    std::lock_guard lk(mu_);
    if (session != session_) return false;
    configuration_ = configuration;
    ++configuration_stores_;
    if (fail_configuration_store_) return base::Error("storage: cannot save configuration");
    return true;
  }

  std::string GetPollTimeMin() const override {
    std::lock_guard lk(mu_);
    return poll_time_min_;
  }
  void SetPollTimeText(std::string text) {
    std::lock_guard lk(mu_);
    poll_time_min_ = std::move(text);
  }
  base::Status SetPollTimeMin(std::int32_t minutes) override {
    std::lock_guard lk(mu_);
    poll_time_min_ = keep_poll_time_as_.value_or(std::to_string(minutes));
    poll_times_given_.push_back(minutes);
    if (fail_poll_store_) return base::Error("storage: cannot save poll interval");
    return {};
  }

  cloud::StateResponse GetAdaxState() const override {
    std::lock_guard lk(mu_);
    return state_;
  }
  base::Status SetAdaxState(const cloud::StateResponse& state) {
    std::lock_guard lk(mu_);
    state_ = state;
    ++state_stores_;
    if (fail_state_store_) return base::Error("storage: cannot save state");
    return {};
  }

  cloud::ConfigurationResponse GetAdaxConfiguration() const override {
    std::lock_guard lk(mu_);
    return configuration_;
  }
  base::Status SetAdaxConfiguration(const cloud::ConfigurationResponse& configuration) {
    std::lock_guard lk(mu_);
    configuration_ = configuration;
    ++configuration_stores_;
    if (fail_configuration_store_) return base::Error("storage: cannot save configuration");
    return {};
  }

  // From now on SetPollTimeMin keeps `text` whatever it is given, as the
  // configuration service keeps a clamped value.
  void KeepPollTimeAs(std::string text) {
    std::lock_guard lk(mu_);
    keep_poll_time_as_ = std::move(text);
  }
  // Every interval SetPollTimeMin was called with, in order.
  std::vector<std::int32_t> PollTimesGiven() const {
    std::lock_guard lk(mu_);
    return poll_times_given_;
  }

  int StateStores() const {
    std::lock_guard lk(mu_);
    return state_stores_;
  }
  int ConfigurationStores() const {
    std::lock_guard lk(mu_);
    return configuration_stores_;
  }

  void FailPollStore(bool on) {
    std::lock_guard lk(mu_);
    fail_poll_store_ = on;
  }
  void FailStateStore(bool on) {
    std::lock_guard lk(mu_);
    fail_state_store_ = on;
  }
  void FailConfigurationStore(bool on) {
    std::lock_guard lk(mu_);
    fail_configuration_store_ = on;
  }

 private:
  mutable std::mutex mu_;
  std::int32_t user_id_ = 0;
  std::uint64_t session_ = 0;
  std::string poll_time_min_;
  std::vector<std::int32_t> poll_times_given_;
  std::optional<std::string> keep_poll_time_as_;
  cloud::StateResponse state_;
  cloud::ConfigurationResponse configuration_;
  int state_stores_ = 0;
  int configuration_stores_ = 0;
  bool fail_poll_store_ = false;
  bool fail_state_store_ = false;
  bool fail_configuration_store_ = false;
};

}  // namespace cloudtest
