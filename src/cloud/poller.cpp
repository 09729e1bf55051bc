#include "cloud/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>


#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "base/stop_wait.hpp"
#include "cloud/http.hpp"
#include "cloud/minutes.hpp"

namespace cloud {

bool CouldNotReach(const base::Error& error) {
  const http::Failure* failure = http::FailureOf(error);
  return failure != nullptr &&
         (failure->kind == http::FailureKind::kConnect || failure->kind == http::FailureKind::kTimeout);
}

std::chrono::milliseconds UnreachableRetryDelay(std::chrono::milliseconds first, std::uint32_t retry,
                                                std::chrono::milliseconds interval) {
  std::chrono::milliseconds delay = first;
  for (std::uint32_t i = 0; i < retry && delay < interval; ++i) delay *= 2;
  return std::min(delay, interval);
}

StatePoller::StatePoller(ConfigStore& config, Client& client, Processor& processor, lifecycle::Lifecycle& lifecycle,
                         std::chrono::milliseconds minute, std::chrono::milliseconds retry_first)
    : config_(config),
      client_(client),
      processor_(processor),
      lifecycle_(lifecycle),
      minute_(minute),
      retry_first_(retry_first) {
  auto parsed = ParseMinutes(config_.GetPollTimeMin());
  // A failed store is logged; the interval is what the store holds all the same.
  if (auto st = store_interval(parsed ? *parsed : kFallbackMinutes); !st) {
    base::logging::Error("<poller> setting polling interval", {{"error", st.error()}});
  }
  interval_minutes_ = kept_interval();
}

base::Status StatePoller::store_interval(std::int32_t minutes) { return config_.SetPollTimeMin(minutes); }

std::int32_t StatePoller::kept_interval() const {
  auto kept = ParseMinutes(config_.GetPollTimeMin());
  if (!kept) {
    base::logging::Error("<poller> could not parse poll interval", {{"error", kept.error()}});
    return kFallbackMinutes;
  }
  return *kept;
}

StatePoller::~StatePoller() {
  std::vector<std::unique_ptr<Ticker>> all;
  {
    std::lock_guard lk(mu_);
    stop_ticker_locked();
    all = std::move(stopped_);
  }
  // Joined after mu_ is released. A poll in progress is waited for here, so the config, client,
  // processor and lifecycle must outlive the poller.
  for (auto& t : all) {
    t->thread.request_stop();
    if (t->thread.joinable()) t->thread.join();
  }
}

std::unique_ptr<Poller> NewPoller(ConfigStore& config, Client& client, Processor& processor,
                                  lifecycle::Lifecycle& lifecycle, std::chrono::milliseconds minute,
                                  std::chrono::milliseconds retry_first) {
  return std::make_unique<StatePoller>(config, client, processor, lifecycle, minute, retry_first);
}

std::int32_t StatePoller::IntervalMinutes() const {
  std::lock_guard lk(mu_);
  return interval_minutes_;
}

bool StatePoller::RetryPending() const {
  std::lock_guard lk(mu_);
  return ticker_ && ticker_->retry.at.has_value();
}

void StatePoller::NetworkAppeared() {
  std::lock_guard lk(mu_);
  if (!ticker_ || !ticker_->retry.at) return;
  base::logging::Info("<poller> the network is up, polling now");
  ticker_->retry.at = std::chrono::steady_clock::now();
  wake_.notify_all();
}

StatePoller::Retry StatePoller::next_retry(Retry retry, Outcome outcome,
                                           std::chrono::steady_clock::duration interval) const {
  if (outcome == Outcome::kDone) {
    retry.at.reset();
    retry.in_a_row = 0;
    return retry;
  }
  auto delay = UnreachableRetryDelay(retry_first_, retry.in_a_row,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  // A pause the heater cloud asked for (Retry-After) is kept: the try comes
  // once it is over, not inside it.
  const auto paced = std::chrono::ceil<std::chrono::milliseconds>(client_.PaceLeft(Client::Api::kPartner));
  delay = std::max(delay, paced);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(delay).count();
  if (outcome == Outcome::kUnreachable) {
    base::logging::Debug(fmt::format("<poller> the heater cloud could not be reached, trying again in {} s", seconds));
  } else {
    base::logging::Debug(fmt::format("<poller> no configuration fetched yet, trying again in {} s", seconds));
  }
  retry.at = std::chrono::steady_clock::now() + delay;
  if (retry.in_a_row < UINT32_MAX) ++retry.in_a_row;
  return retry;
}

void StatePoller::Start() {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lk(mu_);
    if (started_) {
      base::logging::Debug("<poller> already started");
      return;
    }
  }
  base::logging::Info("<poller> initialising");
  // Whatever the configuration's fetch meets, the ticking starts: the
  // configuration is fetched again before the next poll, sooner than a tick.
  Retry retry;
  const Outcome configured = configure();
  retry.configuration_missing = configured != Outcome::kDone;

  std::uint64_t generation = 0;
  std::int32_t minutes = 0;
  std::chrono::steady_clock::time_point first_tick;
  {
    std::lock_guard lk(mu_);
    // A second Start replaces the ticking of the first.
    stop_ticker_locked();
    // The interval in force is the one the store holds now (a logout
    // since the last start stored its own).
    interval_minutes_ = kept_interval();
    generation = generation_;
    minutes = interval_minutes_;
    first_tick = std::chrono::steady_clock::now() + minute_ * minutes;
  }

  const Outcome outcome = retry.configuration_missing ? configured : poll();
  retry = next_retry(retry, outcome, minute_ * minutes);

  std::lock_guard lk(mu_);
  // A Reset, Stop or Start during the first poll has taken over.
  if (generation_ != generation) return;
  start_ticker_locked(minutes, first_tick, retry);
  started_ = true;
}

base::Status StatePoller::Reset(std::int32_t minutes) {
  base::Status stored = store_interval(minutes);
  const bool saved = stored.ok();

  std::lock_guard lk(mu_);
  // The ticking follows what the store holds, which is what the reports
  // show: a store that could not save may still hold the new interval. When
  // a failed store holds what already ticks, nothing restarts.
  const std::int32_t interval = kept_interval();
  if (!saved && interval == interval_minutes_) return stored;
  // A retry that waits, and a configuration still to fetch, carry over.
  Retry retry = ticker_ ? ticker_->retry : Retry{};
  stop_ticker_locked();
  base::logging::Info(fmt::format("<poller> resetting poller. tick interval: [{}] minutes", interval));
  interval_minutes_ = interval;
  start_ticker_locked(interval, std::chrono::steady_clock::now() + minute_ * interval, retry);
  return stored;
}

void StatePoller::Stop() {
  base::logging::Info("<poller> stopping");
  std::lock_guard lk(mu_);
  stop_ticker_locked();
  started_ = false;
}

void StatePoller::stop_ticker_locked() {
  ++generation_;
  // Threads that have finished are joined at once; a poll still running
  // completes on its own and its thread is joined later.
  std::erase_if(stopped_, [](const std::unique_ptr<Ticker>& t) { return t->done.load(); });
  if (!ticker_) return;
  ticker_->thread.request_stop();
  // Only the pointer moves, so the reference the running thread holds to its Ticker stays valid.
  stopped_.push_back(std::move(ticker_));
}

void StatePoller::start_ticker_locked(std::int32_t minutes, std::chrono::steady_clock::time_point first_tick,
                                      Retry retry) {
  ++generation_;
  ticker_ = std::make_unique<Ticker>();
  Ticker& self = *ticker_;
  self.retry = retry;
  self.thread = std::jthread([this, minutes, first_tick, &self](std::stop_token stop) {
    base::RunGuarded("<poller>", [&] { tick_loop(stop, minutes, first_tick, self); });
  });
}

void StatePoller::tick_loop(std::stop_token stop, std::int32_t minutes,
                            std::chrono::steady_clock::time_point first_tick, Ticker& self) {
  base::logging::Info(fmt::format("<poller> starting poller. tick interval: [{}] minutes", minutes));
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(minute_ * minutes);
  auto next = first_tick;
  for (;;) {
    // Until the next tick or a retry that is due, whichever comes first; a
    // retry made due meanwhile (NetworkAppeared) ends the wait.
    bool tick = false;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        const auto retry_at = self.retry.at;
        const auto due = retry_at && *retry_at < next ? *retry_at : next;
        if (std::chrono::steady_clock::now() >= due) {
          tick = due == next;
          break;
        }
        wake_.wait_until(lk, stop, due, [&] { return self.retry.at != retry_at; });
        if (stop.stop_requested()) break;
      }
    }
    if (stop.stop_requested()) break;
    base::RunStep("<poller>", [&] {
      const Outcome outcome = configure_and_poll(self);
      std::lock_guard lk(mu_);
      self.retry = next_retry(self.retry, outcome, interval);
    });
    if (!tick) continue;  // a retry: the ticks keep their times
    next += interval;
    // Ticks missed while polling: one stays pending (the next poll follows
    // at once), the rest are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (interval.count() > 0 && next + interval <= now) next += interval;
  }
  base::logging::Debug(fmt::format("<poller> ticking stopped. tick interval: [{}] minutes", minutes));
  self.done.store(true);
}

StatePoller::Outcome StatePoller::configure_and_poll(Ticker& self) {
  bool missing = false;
  {
    std::lock_guard lk(mu_);
    missing = self.retry.configuration_missing;
  }
  if (missing) {
    if (lifecycle_.AppState() != lifecycle::kAppRunning) return Outcome::kDone;
    // Inside a pause the heater cloud asked for, nothing is sent.
    if (client_.PaceLeft(Client::Api::kPartner) > std::chrono::steady_clock::duration::zero()) {
      return Outcome::kNoConfiguration;
    }
    if (const Outcome configured = configure(); configured != Outcome::kDone) return configured;
    std::lock_guard lk(mu_);
    self.retry.configuration_missing = false;
  }
  return poll();
}

StatePoller::Outcome StatePoller::configure() {
  auto configuration = FetchAndStoreConfiguration(client_, config_);
  if (!configuration) {
    client_.Health().PollFailed("<poller> loading configuration", configuration.error());
    return CouldNotReach(configuration.error()) ? Outcome::kUnreachable : Outcome::kNoConfiguration;
  }
  client_.Health().PollAnswered();
  return Outcome::kDone;
}

StatePoller::Outcome StatePoller::poll() {
  if (lifecycle_.AppState() != lifecycle::kAppRunning) {
    base::logging::Debug("<poller> the app is not running, no poll");
    return Outcome::kDone;
  }
  // The heater cloud asked for a pause (Retry-After): this poll is skipped.
  if (auto left = client_.PaceLeft(Client::Api::kPartner); left > std::chrono::steady_clock::duration::zero()) {
    base::logging::Info("<poller> the heater cloud asked to wait, poll skipped",
                  {{"seconds_left", std::chrono::ceil<std::chrono::seconds>(left).count()}});
    return Outcome::kDone;
  }
  base::logging::Info("<poller> loading Adax state");

  // Taken before the user ID: a logout while the state is fetched ends this
  // session, and the processor then drops the old user's state.
  const std::uint64_t session = config_.Session();
  const std::int32_t user_id = config_.GetUserID();
  if (user_id < 1) {
    base::logging::Error("<poller> empty user ID");
    return Outcome::kDone;
  }
  auto state = client_.GetState(user_id);
  // The failure's line, or its summary when the polls before failed the same
  // way; the app's error state follows too.
  if (!state) {
    client_.Health().PollFailed("<poller> getting state", state.error());
    return CouldNotReach(state.error()) ? Outcome::kUnreachable : Outcome::kDone;
  }
  client_.Health().PollAnswered();
  if (!state->IsValid()) {
    base::logging::Error(fmt::format("<poller> invalid number of users: {}", Count(state->Users)));
    return Outcome::kDone;
  }
  processor_.ProcessInSession(*state, session);
  return Outcome::kDone;
}

}  // namespace cloud
