/*
 * Keeps one token and its renewal state under a single mutex, with at most one fetch running at a
 * time. A refused caller first waits out another thread's ask, then compares its token with the
 * current one, and only then may fetch, if the pace allows. The fetch itself runs unlocked, and
 * its end wakes the waiters.
 */
#include "cloud/hub_token.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logger.hpp"

namespace cloud {

namespace {

// Rounds up, so 200 ms left is logged as 1 s, not 0.
std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace

HubToken::HubToken(std::string token, TokenFetch fetch, TokenPace pace, SteadyNow now)
    : fetch_(std::move(fetch)), pace_(pace), now_(std::move(now)), token_(std::move(token)) {}

std::chrono::steady_clock::time_point HubToken::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::string HubToken::Current() const {
  std::lock_guard lk(mu_);
  return token_;
}

std::optional<std::string> HubToken::Refused(const std::string& used, std::int32_t status) {
  std::unique_lock lk(mu_);
  if (asking_) {
    // Another call is asking the bridge: its answer serves this call too.
    asked_.wait_for(lk, pace_.wait_for_other, [&] { return !asking_ || cancelled_; });
  }
  // Renewed since the call was made: the new token, without an ask.
  if (token_ != used) return token_;
  // asking_ still true here means the wait for the other thread timed out.
  if (asking_ || cancelled_ || !fetch_) return std::nullopt;
  if (next_ask_ && now() < *next_ask_) {
    base::logging::Debug(fmt::format("<client> hub token refused (status {}); the cloud bridge is asked again in {} s",
                               status, whole_seconds(*next_ask_ - now())));
    return std::nullopt;
  }

  // Set before unlocking, so that later refusals wait; unlocked, Current and Cancel need not wait
  // for the fetch.
  asking_ = true;
  lk.unlock();
  base::logging::Warn(fmt::format(
      "<client> the partner proxy refused the hub token (status {}), asking the cloud bridge for a new one", status));
  auto fresh = fetch_(cancel_.get_token());
  lk.lock();
  asking_ = false;
  // Doubles after a successful ask too: by default 1, 2, 4, 8, 16, then 30 minutes.
  const auto wait = wait_;
  wait_ = std::min(wait_ * 2, pace_.longest);
  next_ask_ = now() + wait;
  std::optional<std::string> renewed;
  if (!fresh) {
    base::logging::Error(fmt::format("<client> no new hub token, going on with the old one; the cloud bridge is asked "
                               "again in {} s at the earliest",
                               whole_seconds(wait)),
                   {{"error", fresh.error()}});
  } else if (fresh->empty() || *fresh == used) {
    base::logging::Warn(fmt::format("<client> the cloud bridge handed out {} hub token; it is asked again in {} s at the "
                              "earliest",
                              fresh->empty() ? "an empty" : "the refused", whole_seconds(wait)));
  } else {
    token_ = std::move(*fresh);
    renewed = token_;
    base::logging::Info("<client> got a new hub token from the cloud bridge");
  }
  lk.unlock();
  asked_.notify_all();
  return renewed;
}

void HubToken::Accepted(const std::string& used) {
  std::lock_guard lk(mu_);
  // A late answer to a replaced token resets nothing; next_ask_ stands either way.
  if (used == token_) wait_ = pace_.first;
}

void HubToken::Cancel() {
  cancel_.request_stop();
  {
    std::lock_guard lk(mu_);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // wake-up.
    cancelled_ = true;
  }
  asked_.notify_all();
}

}  // namespace cloud
