#pragma once
// Sleeping that a stop request cuts short: the pause of a ticking loop, a
// retry delay, and the wait of a thread that has nothing to do but stop.
//
//   while (!base::SleepUntil(stop, next)) {  // true once a stop was requested
//     tick();
//     next += interval;
//   }

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

// Sleeps until `deadline`, or until a stop is requested on `stop`, whichever
// comes first. True when a stop was requested.
template <class Clock, class Duration>
bool SleepUntil(const std::stop_token& stop, const std::chrono::time_point<Clock, Duration>& deadline) {
  std::mutex mu;
  std::condition_variable_any wake;  // only woken by the stop request
  std::unique_lock lk(mu);
  wake.wait_until(lk, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

// Sleeps for `pause`, or until a stop is requested; true when stopped.
template <class Rep, class Period>
bool SleepFor(const std::stop_token& stop, const std::chrono::duration<Rep, Period>& pause) {
  return SleepUntil(stop, std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
}

// Blocks until a stop is requested on `stop`. A wait on a stop, so without a
// bound: with a token that can never be stopped it does not return.
inline void WaitForStop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any wake;  // only woken by the stop request
  std::unique_lock lk(mu);
  wake.wait(lk, stop, [] { return false; });
}

}  // namespace base
