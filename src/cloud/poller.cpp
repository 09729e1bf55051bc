#include "cloud/poller.hpp"

#include <fmt/format.h>


#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "base/stop_wait.hpp"
#include "cloud/minutes.hpp"

namespace cloud {

StatePoller::StatePoller(ConfigStore& config, Client& client, Processor& processor, lifecycle::Lifecycle& lifecycle,
                         std::chrono::milliseconds minute)
    : config_(config), client_(client), processor_(processor), lifecycle_(lifecycle), minute_(minute) {
  auto parsed = ParseMinutes(config_.GetPollTimeMin());
  std::int32_t minutes = parsed ? *parsed : kFallbackMinutes;
  if (auto st = config_.SetPollTimeMin(minutes); !st) {
    logging::Error("<poller> setting polling interval", {{"error", st.error()}});
  }
  auto validated = ParseMinutes(config_.GetPollTimeMin());
  interval_minutes_ = validated ? *validated : kFallbackMinutes;
}

StatePoller::~StatePoller() {
  std::vector<std::unique_ptr<Ticker>> all;
  {
    std::lock_guard lk(mu_);
    stop_ticker_locked();
    all = std::move(stopped_);
  }
  for (auto& t : all) {
    t->thread.request_stop();
    if (t->thread.joinable()) t->thread.join();
  }
}

std::unique_ptr<Poller> NewPoller(ConfigStore& config, Client& client, Processor& processor,
                                  lifecycle::Lifecycle& lifecycle, std::chrono::milliseconds minute) {
  return std::make_unique<StatePoller>(config, client, processor, lifecycle, minute);
}

std::int32_t StatePoller::IntervalMinutes() const {
  std::lock_guard lk(mu_);
  return interval_minutes_;
}

void StatePoller::Start() {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lk(mu_);
    if (started_) {
      logging::Debug("<poller> already started");
      return;
    }
  }
  logging::Info("<poller> initialising");
  const std::uint64_t session = config_.Session();  // before the user ID it belongs to
  if (auto configuration = client_.GetConfiguration(config_.GetUserID(), session); !configuration) {
    client_.Health().PollFailed("<poller> loading configuration", configuration.error());
    return;
  }
  client_.Health().PollAnswered();

  std::uint64_t generation = 0;
  std::int32_t minutes = 0;
  std::chrono::steady_clock::time_point first_tick;
  {
    std::lock_guard lk(mu_);
    // A second Start replaces the ticking of the first.
    stop_ticker_locked();
    generation = generation_;
    minutes = interval_minutes_;
    first_tick = std::chrono::steady_clock::now() + minute_ * minutes;
  }

  poll();

  std::lock_guard lk(mu_);
  // A Reset, Stop or Start during the first poll has taken over.
  if (generation_ != generation) return;
  start_ticker_locked(minutes, first_tick);
  started_ = true;
}

void StatePoller::Reset(std::int32_t minutes) {
  if (auto st = config_.SetPollTimeMin(minutes); !st) return;

  std::lock_guard lk(mu_);
  stop_ticker_locked();
  std::int32_t interval = kFallbackMinutes;
  if (auto parsed = ParseMinutes(config_.GetPollTimeMin()); parsed) {
    interval = *parsed;
  } else {
    logging::Error("<poller> could not parse poll interval", {{"error", parsed.error()}});
  }
  logging::Info(fmt::format("<poller> resetting poller. tick interval: [{}] minutes", interval));
  interval_minutes_ = interval;
  start_ticker_locked(interval, std::chrono::steady_clock::now() + minute_ * interval);
}

void StatePoller::Stop() {
  logging::Info("<poller> stopping");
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
  stopped_.push_back(std::move(ticker_));
}

void StatePoller::start_ticker_locked(std::int32_t minutes, std::chrono::steady_clock::time_point first_tick) {
  ++generation_;
  ticker_ = std::make_unique<Ticker>();
  Ticker& self = *ticker_;
  self.thread = std::jthread([this, minutes, first_tick, &self](std::stop_token stop) {
    bus::RunGuarded("<poller>", [&] { tick_loop(stop, minutes, first_tick, self); });
  });
}

void StatePoller::tick_loop(std::stop_token stop, std::int32_t minutes,
                            std::chrono::steady_clock::time_point first_tick, Ticker& self) {
  logging::Info(fmt::format("<poller> starting poller. tick interval: [{}] minutes", minutes));
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(minute_ * minutes);
  auto next = first_tick;
  for (;;) {
    if (bus::SleepUntil(stop, next)) break;
    bus::RunStep("<poller>", [this] { poll(); });
    next += interval;
    // Ticks missed while polling: one stays pending (the next poll follows
    // at once), the rest are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (interval.count() > 0 && next + interval <= now) next += interval;
  }
  logging::Debug(fmt::format("<poller> ticking stopped. tick interval: [{}] minutes", minutes));
  self.done.store(true);
}

void StatePoller::poll() {
  if (lifecycle_.AppState() != lifecycle::kAppRunning) {
    logging::Debug("<poller> the app is not running, no poll");
    return;
  }
  // The heater cloud asked for a pause (Retry-After): this poll is skipped.
  if (auto left = client_.PaceLeft(Client::Api::kPartner); left > std::chrono::steady_clock::duration::zero()) {
    logging::Info("<poller> the heater cloud asked to wait, poll skipped",
                  {{"seconds_left", std::chrono::ceil<std::chrono::seconds>(left).count()}});
    return;
  }
  logging::Info("<poller> loading Adax state");

  // Taken before the user ID: a logout while the state is fetched ends this
  // session, and the processor then drops the old user's state.
  const std::uint64_t session = config_.Session();
  const std::int32_t user_id = config_.GetUserID();
  if (user_id < 1) {
    logging::Error("<poller> empty user ID");
    return;
  }
  auto state = client_.GetState(user_id);
  // The failure's line, or its summary when the polls before failed the same
  // way; the app's error state follows too.
  if (!state) {
    client_.Health().PollFailed("<poller> getting state", state.error());
    return;
  }
  client_.Health().PollAnswered();
  if (!state->IsValid()) {
    logging::Error(fmt::format("<poller> invalid number of users: {}", Count(state->Users)));
    return;
  }
  processor_.ProcessInSession(*state, session);
}

}  // namespace cloud
