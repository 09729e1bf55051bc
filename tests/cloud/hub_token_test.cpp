// The hub token and its renewal, on a clock the tests move: how often the
// cloud bridge is asked while the refusals go on, what an ask that brings
// nothing new leaves, calls refused at once on two threads, and a stop.

#include "cloud/hub_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

constexpr char kAskLine[] = "asking the cloud bridge for a new one";

// A clock the test sets.
struct FakeClock {
  std::atomic<std::int64_t> seconds{100000};
  cloud::SteadyNow Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
  }
};

// What the bridge does when asked.
enum class Bridge {
  kSilent,       // no answer: the fetch fails
  kSameToken,    // hands out the token that was refused
  kNewRefused,   // a new token each time, which the partner proxy refuses too
  kNewAccepted,  // a new token each time, which the partner proxy takes
};

// Refusals in a row, `step` apart, each of the token the calls carry at the
// time: how many times the bridge is asked. The waits after an ask are 1, 2,
// 4, 8, 16 and then 30 minutes while no new token is accepted; an accepted
// one starts them over, but two asks are never less than a minute apart.
TEST(HubTokenPace, RefusalsInARowToAsksOfTheBridge) {
  struct Case {
    const char* name;
    std::chrono::seconds step;
    int refusals;
    Bridge bridge;
    int asks;
  } cases[] = {
      {"one refusal", 60s, 1, Bridge::kSilent, 1},
      {"every minute, 2", 60s, 2, Bridge::kSilent, 2},       // at 0, 1 min
      {"every minute, 3", 60s, 3, Bridge::kSilent, 2},       // the next at 3 min
      {"every minute, 4", 60s, 4, Bridge::kSilent, 3},       // 0, 1, 3
      {"every minute, 8", 60s, 8, Bridge::kSilent, 4},       // 0, 1, 3, 7
      {"every minute, 16", 60s, 16, Bridge::kSilent, 5},     // ... 15
      {"every minute, 32", 60s, 32, Bridge::kSilent, 6},     // ... 31
      {"every minute, 61", 60s, 61, Bridge::kSilent, 6},     // the wait is 30 min now
      {"every minute, 62", 60s, 62, Bridge::kSilent, 7},     // ... 61
      {"every minute, 92", 60s, 92, Bridge::kSilent, 8},     // ... 91: 30 min is the longest
      {"every minute, a day", 60s, 1440, Bridge::kSilent, 52},
      {"every poll (5 min), 3", 300s, 3, Bridge::kSilent, 3},    // 0, 5, 10
      {"every poll (5 min), 5", 300s, 5, Bridge::kSilent, 4},    // 15; not 20
      {"every poll (5 min), 6", 300s, 6, Bridge::kSilent, 5},    // 25
      {"every poll (5 min), 16", 300s, 16, Bridge::kSilent, 7},  // 45, 75
      {"every poll (5 min), a day", 300s, 288, Bridge::kSilent, 52},
      {"every 10 s, for a minute", 10s, 6, Bridge::kSilent, 1},
      {"every 10 s, 7", 10s, 7, Bridge::kSilent, 2},  // 60 s
      {"the refused token again", 60s, 62, Bridge::kSameToken, 7},
      {"a new token refused too", 60s, 62, Bridge::kNewRefused, 7},
      {"a new token taken, every minute", 60s, 62, Bridge::kNewAccepted, 62},
      {"a new token taken, every 10 s", 10s, 13, Bridge::kNewAccepted, 3},  // 0, 60, 120 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    int asks = 0;
    auto fetch = [&](std::stop_token) -> base::Result<std::string> {
      ++asks;
      switch (c.bridge) {
        case Bridge::kSilent: return base::Error("token loader: failed to retrieve hub token: request timed out");
        case Bridge::kSameToken: return std::string("tok-0");
        default: return "tok-" + std::to_string(asks);
      }
    };
    cloud::HubToken token("tok-0", fetch, {}, clock.Now());
    for (int i = 0; i < c.refusals; ++i) {
      const std::string used = token.Current();
      const auto fresh = token.Refused(used, 401);
      if (fresh && c.bridge == Bridge::kNewAccepted) token.Accepted(*fresh);
      clock.seconds += c.step.count();
    }
    EXPECT_EQ(asks, c.asks);
  }
}

TEST(HubTokenPace, AnAskThatBringsNothingNewKeepsTheOldTokenAndSaysSo) {
  struct Case {
    const char* name;
    base::Result<std::string> answer;
    const char* line;
  } cases[] = {
      {"silent bridge", base::Error("token loader: failed to retrieve hub token: request timed out"),
       "<client> no new hub token, going on with the old one; the cloud bridge is asked again in 60 s at the "
       "earliest"},
      {"the refused token", std::string("old"),
       "<client> the cloud bridge handed out the refused hub token; it is asked again in 60 s at the earliest"},
      {"an empty token", std::string(""),
       "<client> the cloud bridge handed out an empty hub token; it is asked again in 60 s at the earliest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeClock clock;
    cloud::HubToken token("old", [&](std::stop_token) { return c.answer; }, {}, clock.Now());
    EXPECT_EQ(token.Refused("old", 403), std::nullopt);
    EXPECT_EQ(token.Current(), "old");
    EXPECT_EQ(log.Count("<client> the partner proxy refused the hub token (status 403), asking the cloud bridge for "
                        "a new one"),
              1u);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
}

TEST(HubTokenPace, ACallMadeWithAReplacedTokenGetsTheNewOneWithoutAnAsk) {
  FakeClock clock;
  int asks = 0;
  cloud::HubToken token("old", [&](std::stop_token) -> base::Result<std::string> {
    ++asks;
    return std::string("new");
  }, {}, clock.Now());
  EXPECT_EQ(token.Refused("old", 401), "new");
  EXPECT_EQ(token.Current(), "new");
  // A call that went out with the old token before the renewal.
  EXPECT_EQ(token.Refused("old", 401), "new");
  EXPECT_EQ(asks, 1);
  // Without a fetch nothing is renewed.
  cloud::HubToken fixed("only");
  EXPECT_EQ(fixed.Refused("only", 401), std::nullopt);
  EXPECT_EQ(fixed.Current(), "only");
}

// Two calls refused at once: one ask, and both get its token (the second
// either waits for the ask or comes after it).
TEST(HubTokenPace, CallsRefusedWhileAnAskRunsTakeItsToken) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asks{0};
  cloud::HubToken token("old", [&](std::stop_token) -> base::Result<std::string> {
    if (asks.fetch_add(1) == 0) entered.set_value();
    if (released.wait_for(20s) != std::future_status::ready) return base::Error("not released");
    return std::string("new");
  });
  auto first = std::async(std::launch::async, [&] { return token.Refused("old", 401); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return token.Refused("old", 401); });
  release.set_value();
  EXPECT_EQ(first.get(), "new");
  EXPECT_EQ(second.get(), "new");
  EXPECT_EQ(asks.load(), 1);
}

// A stop ends an ask in progress (the fetch sees its stop token), and no ask
// is made after it.
TEST(HubTokenPace, CancelEndsTheAskAndAllowsNoMore) {
  std::promise<void> entered;
  std::atomic<int> asks{0};
  cloud::HubToken token("old", [&](std::stop_token stop) -> base::Result<std::string> {
    if (asks.fetch_add(1) == 0) entered.set_value();
    const bool stopped = test_support::eventually([&] { return stop.stop_requested(); }, 20s);
    return base::Error(stopped ? "stopped" : "not stopped in time");
  });
  auto refused = std::async(std::launch::async, [&] { return token.Refused("old", 401); });
  entered.get_future().wait();
  token.Cancel();
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(token.Refused("old", 401), std::nullopt);
  EXPECT_EQ(asks.load(), 1);
}

}  // namespace
