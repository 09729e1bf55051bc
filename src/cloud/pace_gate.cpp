/*
 * Holds one shared deadline that can only move later, and reports the time left until it.
 */
#include "cloud/pace_gate.hpp"

namespace cloud {

PaceGate::PaceGate(SteadyNow now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point PaceGate::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void PaceGate::Hold(std::chrono::seconds wait) {
  // The clock is read before locking, so an injected one never runs under mu_.
  const auto until = now() + wait;
  std::lock_guard lk(mu_);
  if (!until_ || *until_ < until) until_ = until;
}

std::chrono::steady_clock::duration PaceGate::Left() const {
  const auto t = now();
  std::lock_guard lk(mu_);
  if (!until_ || *until_ <= t) return std::chrono::steady_clock::duration::zero();
  return *until_ - t;
}

}  // namespace cloud
