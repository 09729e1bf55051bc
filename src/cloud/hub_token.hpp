#pragma once
// The hub token the partner proxy calls carry, and its renewal: when the
// partner proxy refuses the token (401 or 403), the cloud bridge is asked for
// the token again, and the refused call is made once more with a new one.
//
//   cloud::HubToken token(start_token, fetch);      // fetch: asks the bridge
//   std::string used = token.Current();
//   ... the call with `used` is refused with 401 ...
//   if (auto fresh = token.Refused(used, 401)) ... // the call once more with *fresh
//   ... a call with `used` is answered ...
//   token.Accepted(used);                          // the pace starts over
//
// Asking is paced: the first refusal asks at once; after an ask, the next one
// waits `first` (a minute), and while the refusals go on without a token
// that is accepted the wait doubles up to `longest` (30 minutes). The waits
// count from the end of an ask, so two asks never start within `first` of
// each other. A refusal inside the wait asks nothing: the call fails as
// refused. An ask that brings no token (the bridge does not answer), an
// empty one or the very token refused keeps the old token. A call that was
// refused with a token already replaced meanwhile is given the new one
// without an ask; a refusal while another thread asks waits for that ask
// (at most `wait_for_other`) and takes what it brought.
//
// The ask runs on the thread of the refused call (the cloud lane or the
// poller), bounded by the fetch's own attempts and time-outs; Cancel (the
// process stops) ends an ask in progress and allows no more. Safe on any
// thread; the clock is injectable so tests move time themselves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "cloud/pace_gate.hpp"

namespace cloud {

// Asks the cloud bridge for the hub token; gives up when `stop` is requested.
using TokenFetch = std::function<base::Result<std::string>(std::stop_token stop)>;

// How often the bridge is asked while the refusals go on.
struct TokenPace {
  std::chrono::steady_clock::duration first = std::chrono::minutes(1);     // the wait after an ask
  std::chrono::steady_clock::duration longest = std::chrono::minutes(30);  // waits double up to this
  // How long a refused call waits for an ask another thread is making.
  std::chrono::steady_clock::duration wait_for_other = std::chrono::minutes(1);
};

class HubToken {
 public:
  // Without a fetch a refused token is never renewed. An empty `now` uses
  // the steady clock.
  explicit HubToken(std::string token, TokenFetch fetch = {}, TokenPace pace = {}, SteadyNow now = {});

  HubToken(const HubToken&) = delete;
  HubToken& operator=(const HubToken&) = delete;

  // The token calls carry now.
  std::string Current() const;

  // The partner proxy refused the call made with `used` (its `status`, 401 or
  // 403). Returns the token to make the call with once more, or nullopt when
  // there is none (the pace holds the ask back, the ask brought nothing new,
  // no fetch, cancelled): the call then fails as refused.
  std::optional<std::string> Refused(const std::string& used, std::int32_t status);

  // A call made with `used` was answered: when that is the current token, the
  // waits start over from `first`.
  void Accepted(const std::string& used);

  // The process stops: an ask in progress gives up, none is started later.
  void Cancel();

 private:
  std::chrono::steady_clock::time_point now() const;

  const TokenFetch fetch_;
  const TokenPace pace_;
  const SteadyNow now_;
  std::stop_source cancel_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable asked_;  // an ask has ended, or Cancel came
  std::string token_;
  bool asking_ = false;
  bool cancelled_ = false;
  // When the next ask may start; none before the first ask.
  std::optional<std::chrono::steady_clock::time_point> next_ask_;
  std::chrono::steady_clock::duration wait_ = pace_.first;  // the wait after the next ask
};

}  // namespace cloud
