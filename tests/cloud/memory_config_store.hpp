#pragma once
// An in-memory ConfigStore for the heater cloud link's tests: the same
// clamping of the poll interval as the configuration service, counters of
// the stores made, and stores that can be told to fail.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "bus/error.hpp"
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
  bus::Result<bool> SetAdaxStateIn(std::uint64_t session, const cloud::StateResponse& state) override {
    std::lock_guard lk(mu_);
    if (session != session_) return false;
    state_ = state;
    ++state_stores_;
    if (fail_state_store_) return bus::Error("storage: cannot save state");
    return true;
  }
  bus::Result<bool> SetAdaxConfigurationIn(std::uint64_t session,
                                           const cloud::ConfigurationResponse& configuration) override {
    std::lock_guard lk(mu_);
    if (session != session_) return false;
    configuration_ = configuration;
    ++configuration_stores_;
    if (fail_configuration_store_) return bus::Error("storage: cannot save configuration");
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
  bus::Status SetPollTimeMin(std::int32_t minutes) override {
    std::lock_guard lk(mu_);
    poll_time_min_ = std::to_string(std::clamp(minutes, 5, 15));
    if (fail_poll_store_) return bus::Error("storage: cannot save poll interval");
    return {};
  }

  cloud::StateResponse GetAdaxState() const override {
    std::lock_guard lk(mu_);
    return state_;
  }
  bus::Status SetAdaxState(const cloud::StateResponse& state) override {
    std::lock_guard lk(mu_);
    state_ = state;
    ++state_stores_;
    if (fail_state_store_) return bus::Error("storage: cannot save state");
    return {};
  }

  cloud::ConfigurationResponse GetAdaxConfiguration() const override {
    std::lock_guard lk(mu_);
    return configuration_;
  }
  bus::Status SetAdaxConfiguration(const cloud::ConfigurationResponse& configuration) override {
    std::lock_guard lk(mu_);
    configuration_ = configuration;
    ++configuration_stores_;
    if (fail_configuration_store_) return bus::Error("storage: cannot save configuration");
    return {};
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
  cloud::StateResponse state_;
  cloud::ConfigurationResponse configuration_;
  int state_stores_ = 0;
  int configuration_stores_ = 0;
  bool fail_poll_store_ = false;
  bool fail_state_store_ = false;
  bool fail_configuration_store_ = false;
};

}  // namespace cloudtest
