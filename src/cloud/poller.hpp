#pragma once
// The state poller: fetches the user's heater state from the cloud every
// 5 to 15 minutes ("poll_time_min") and hands each valid state to the
// processor, which reports the changes.
//
//   auto poller = cloud::NewPoller(configStore, client, *processor, *lifecycle);
//   poller->Start();    // fetches and stores the configuration, polls once at once, then on every tick
//   poller->Reset(7);   // stores 7 minutes; the next poll comes 7 minutes from now
//   poller->Stop();
//
// The poller owns the poll interval: it is the one that stores it (at its
// construction, and in Reset for an interval set over the bus), and it ticks
// at what the store then holds (the store keeps it within 5..15 minutes).
//
// A failed poll is told to the client's LinkHealth, which logs it (a poll
// failing as the one before only in a summary, at most once an hour) and
// keeps the app's error state.
// A poll does nothing unless the app state is "RUNNING". What a poll or the
// Start fetched for a login session that ends meanwhile (a logout) is
// dropped, not reported or stored. Polls run one after
// the other on the poller's own thread; a tick that comes while a poll runs
// waits for it, and further ticks missed meanwhile are dropped. Start, Reset
// and Stop may be called from any thread; each replaces the ticking thread
// (a poll already running completes). The poller joins every thread it
// started when it goes away.
//
// A poll that could not reach the heater cloud at all (no connection, or no
// whole answer in time; never an HTTP error status or a 429) is tried again
// sooner than the next tick: after 15 s, then after twice as long each time,
// at most one interval. A Start whose configuration fetch failed, whatever it
// met (a status, a 429, an answer that does not read, a refused hub token, a
// cloud out of reach), starts ticking all the same and fetches the
// configuration again, on the same pauses, before the next poll; a pause the
// heater cloud asked for (Retry-After) is waited out first. The interval a
// Start ticks at is the one the store holds then. NetworkAppeared makes a
// waiting retry at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/client.hpp"
#include "cloud/config_store.hpp"
#include "cloud/processor.hpp"
#include "framework/lifecycle.hpp"

namespace cloud {

class Poller {
 public:
  virtual ~Poller() = default;
  // Stores the new interval (limited to 5..15 minutes) and restarts the
  // ticking with it; the first poll comes one new interval from now. A store
  // that fails is returned, for the caller to tell in its own words; the
  // ticking then follows what the store holds all the same.
  virtual base::Status Reset(std::int32_t minutes) = 0;
  // Fetches and stores the configuration (StoreConfiguration), polls once
  // on the caller's thread and starts ticking at the stored interval. A
  // configuration that could not be fetched starts the ticking all the same:
  // its tries fetch the configuration first, then poll. Starts never run
  // side by side, and a
  // Start after an earlier one succeeded (with no Stop since) does nothing:
  // one first poll per start.
  virtual void Start() = 0;
  // Stops ticking.
  virtual void Stop() = 0;
  // The host has a network again: a poll waiting to be tried again because
  // the heater cloud could not be reached is made now.
  virtual void NetworkAppeared() = 0;
};

// Whether a failed call could not reach the heater cloud: no connection, or
// no whole answer within its time-out.
bool CouldNotReach(const base::Error& error);

// The pause before retry `retry` (0 for the first) of polls that could not
// reach the heater cloud: `first`, doubled each time, at most `interval`.
std::chrono::milliseconds UnreachableRetryDelay(std::chrono::milliseconds first, std::uint32_t retry,
                                                std::chrono::milliseconds interval);

class StatePoller final : public Poller {
 public:
  static constexpr std::int32_t kFallbackMinutes = 5;
  static constexpr std::chrono::milliseconds kRetryFirst = std::chrono::seconds(15);

  // Reads "poll_time_min" (5 when it is not a number) and stores it back,
  // which limits it to 5..15 (a failed store is logged). `minute` is how
  // long a minute lasts and `retry_first` the first pause after a poll that
  // could not reach the heater cloud (tests shorten both).
  StatePoller(ConfigStore& config, Client& client, Processor& processor, lifecycle::Lifecycle& lifecycle,
              std::chrono::milliseconds minute = std::chrono::minutes(1),
              std::chrono::milliseconds retry_first = kRetryFirst);
  ~StatePoller() override;

  StatePoller(const StatePoller&) = delete;
  StatePoller& operator=(const StatePoller&) = delete;

  base::Status Reset(std::int32_t minutes) override;
  void Start() override;
  void Stop() override;
  void NetworkAppeared() override;

  // The current interval in minutes.
  std::int32_t IntervalMinutes() const;
  // Whether the ticking waits to try again a poll that could not reach the
  // heater cloud.
  bool RetryPending() const;

 private:
  // Polls that could not reach the heater cloud: when the next try is due,
  // how many came in a row, and whether the configuration is still to fetch.
  struct Retry {
    std::optional<std::chrono::steady_clock::time_point> at;
    std::uint32_t in_a_row = 0;
    bool configuration_missing = false;
  };
  struct Ticker {
    std::atomic<bool> done{false};
    Retry retry;  // guarded by mu_
    std::jthread thread;
  };

  // Stores `minutes` as the interval.
  base::Status store_interval(std::int32_t minutes);
  // The interval the store holds (5 when it holds no number).
  std::int32_t kept_interval() const;
  // What a poll (with the configuration's fetch before it, while one is
  // missing) leaves: nothing to try again sooner, a cloud out of reach, or a
  // configuration still to fetch for another failure.
  enum class Outcome { kDone, kUnreachable, kNoConfiguration };
  Outcome poll();
  // Fetches the configuration for the stored user and stores it; a failure
  // is told to the client's LinkHealth (kDone when fetched).
  Outcome configure();
  Outcome configure_and_poll(Ticker& self);
  // The retry after `outcome`: none after kDone; otherwise the next pause of
  // the row, and never inside a pause the heater cloud asked for.
  Retry next_retry(Retry retry, Outcome outcome, std::chrono::steady_clock::duration interval) const;
  void tick_loop(std::stop_token stop, std::int32_t minutes, std::chrono::steady_clock::time_point first_tick,
                 Ticker& self);
  // Caller holds mu_.
  void stop_ticker_locked();
  void start_ticker_locked(std::int32_t minutes, std::chrono::steady_clock::time_point first_tick,
                           Retry retry);

  ConfigStore& config_;
  Client& client_;
  Processor& processor_;
  lifecycle::Lifecycle& lifecycle_;
  const std::chrono::milliseconds minute_;
  const std::chrono::milliseconds retry_first_;

  // Held by Start for the whole start (cloud calls included), so two starts
  // never poll side by side. Lock order: start_mu_ before mu_.
  std::mutex start_mu_;
  mutable std::mutex mu_;  // guards everything below
  std::int32_t interval_minutes_ = kFallbackMinutes;
  std::uint64_t generation_ = 0;    // changes whenever the ticking is replaced or stopped
  std::unique_ptr<Ticker> ticker_;  // the running one, if any
  bool started_ = false;            // a Start succeeded and no Stop came since
  std::vector<std::unique_ptr<Ticker>> stopped_;  // told to stop; joined once done or at the end
  std::condition_variable_any wake_;  // a retry was made due (NetworkAppeared)
};

std::unique_ptr<Poller> NewPoller(ConfigStore& config, Client& client, Processor& processor,
                                  lifecycle::Lifecycle& lifecycle,
                                  std::chrono::milliseconds minute = std::chrono::minutes(1),
                                  std::chrono::milliseconds retry_first = StatePoller::kRetryFirst);

}  // namespace cloud
