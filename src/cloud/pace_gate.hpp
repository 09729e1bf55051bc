#pragma once
// The heater cloud's pace: after an answer that asks to wait (429 or 503 with
// Retry-After), no call goes to that API until the time it named.
//
//   cloud::PaceGate gate;
//   gate.Hold(std::chrono::seconds(30));   // from a Retry-After of 30
//   if (gate.Left() > 0s) ...              // still inside the wait: do not call
//
// The clock is injectable so tests move time themselves. Safe on any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace cloud {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class PaceGate {
 public:
  // An empty `now` uses the steady clock.
  explicit PaceGate(SteadyNow now = {});

  // No call before `wait` from now. A later end already set stays.
  void Hold(std::chrono::seconds wait);
  // How long until calls may go again; zero once they may.
  std::chrono::steady_clock::duration Left() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  SteadyNow now_;
  mutable std::mutex mu_;  // guards until_
  std::optional<std::chrono::steady_clock::time_point> until_;
};

}  // namespace cloud
