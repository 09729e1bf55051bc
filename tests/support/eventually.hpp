#pragma once
// Waiting for a state instead of waiting a fixed time.
//
// `eventually` polls a predicate until it holds or the deadline passes and
// says which, so a test asserts on it:
//   ASSERT_TRUE(test_support::eventually([&] { return store.Saves() == 1; }));
//
// To show that something did NOT happen, make something happen after it on
// the same ordered path (a marker message published behind it on the same
// topic, a log line the same thread writes later) and wait for the marker:
// once the marker is there, whatever would have come before it is there too.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

// Generous: a loaded machine (or one emulating another processor) is slow,
// and a passing wait returns as soon as the predicate holds.
inline constexpr std::chrono::milliseconds kEventuallyTimeout = 20s;

inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = kEventuallyTimeout,
                       std::chrono::milliseconds poll = 5ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace test_support
