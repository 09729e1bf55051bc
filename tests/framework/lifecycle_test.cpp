#include "framework/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "base/json_writer.hpp"
#include "base/logger.hpp"
#include "support/log_capture.hpp"

namespace {

using test_support::LogCapture;

using lifecycle::Lifecycle;
using lifecycle::SystemEvent;

std::vector<SystemEvent> Drain(const lifecycle::SystemEventChannel& ch) {
  std::vector<SystemEvent> out;
  while (auto ev = ch->TryPop()) out.push_back(*ev);
  return out;
}

TEST(Lifecycle, InitialStatesAndSnapshot) {
  auto lc = lifecycle::New();
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {"APP_STATE", "STARTING"}, {"CONN_STATE", "NA"},  {"CONFIG_STATE", "NOT_CONFIGURED"},
      {"AUTH_STATE", "NA"},      {"app_state", ""},     {"", ""},
      {"OTHER", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lc->GetState(c.type), c.want) << c.type;
  EXPECT_EQ(lc->AppState(), "STARTING");
  EXPECT_EQ(lc->ConnectionState(), "NA");
  EXPECT_EQ(lc->ConfigState(), "NOT_CONFIGURED");
  EXPECT_EQ(lc->AuthState(), "NA");

  nlohmann::ordered_json j = lc->GetAllStates();
  EXPECT_EQ(*base::json::Write(j),
            R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
            R"("last_error_text":"","last_error_code":""})");

  // The snapshot follows later changes, and reads back from its JSON form.
  lc->SetAuthState("AUTHENTICATED");
  lc->SetConnectionState("CONNECTED");
  nlohmann::json back = nlohmann::json::parse(*base::json::Write(nlohmann::ordered_json(lc->GetAllStates())));
  EXPECT_EQ(back.get<lifecycle::AppStates>(), lc->GetAllStates());
  EXPECT_EQ(back["auth"], "AUTHENTICATED");
  EXPECT_EQ(back["connection"], "CONNECTED");
}

// The app's error rides in every snapshot beside the four states, which it
// leaves alone, and is no state change: a subscriber hears nothing of it.
TEST(Lifecycle, TheErrorGoesIntoSnapshotsWithoutAnnouncingOrChangingStates) {
  auto lc = lifecycle::New();
  lc->SetStates({{"CONFIG_STATE", "CONFIGURED"}, {"AUTH_STATE", "AUTHENTICATED"}, {"CONN_STATE", "CONNECTED"},
                 {"APP_STATE", "RUNNING"}});
  auto events = lc->Subscribe("watcher", 5);

  lc->SetLastError("hub token refused", "HUB_TOKEN_REFUSED");
  EXPECT_EQ(lc->GetAllStates(), (lifecycle::AppStates{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED",
                                                      "hub token refused", "HUB_TOKEN_REFUSED"}));
  EXPECT_EQ(*base::json::Write(nlohmann::ordered_json(lc->GetAllStates())),
            R"({"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED","auth":"AUTHENTICATED",)"
            R"("last_error_text":"hub token refused","last_error_code":"HUB_TOKEN_REFUSED"})");
  // A state change keeps the error.
  lc->SetConnectionState("DISCONNECTED");
  EXPECT_EQ(lc->GetAllStates().LastErrorCode, "HUB_TOKEN_REFUSED");

  lc->SetLastError("", "");
  EXPECT_EQ(lc->GetAllStates(),
            (lifecycle::AppStates{"RUNNING", "DISCONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""}));
  const auto heard = Drain(events);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].Type, "CONN_STATE");
}

TEST(Lifecycle, SettersAnnounceRealChangesInOrder) {
  auto lc = lifecycle::New();
  auto a = lc->Subscribe("a", 20);
  auto b = lc->Subscribe("b", 20);

  lc->SetAppState("NOT_CONFIGURED");
  lc->SetConfigState("IN_PROGRESS");
  lc->SetConfigState("IN_PROGRESS");  // same value: no event
  lc->SetAuthState("AUTHENTICATED");
  lc->SetConnectionState("CONNECTED");
  lc->SetAppState("NOT_CONFIGURED");  // same value: no event
  lc->SetAppState("RUNNING", {{"reason", "login"}});
  lc->SetConnectionState("NA");
  lc->SetAuthState("");  // any text may be set, the empty one included

  struct Want {
    const char* type;
    const char* state;
  } want[] = {
      {"APP_STATE", "NOT_CONFIGURED"}, {"CONFIG_STATE", "IN_PROGRESS"}, {"AUTH_STATE", "AUTHENTICATED"},
      {"CONN_STATE", "CONNECTED"},     {"APP_STATE", "RUNNING"},        {"CONN_STATE", "NA"},
      {"AUTH_STATE", ""},
  };
  for (const auto& ch : {a, b}) {
    auto got = Drain(ch);
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, want[i].type) << i;
      EXPECT_EQ(got[i].State, want[i].state) << i;
      if (got[i].State == "RUNNING") {
        EXPECT_EQ(got[i].Params, (lifecycle::Params{{"reason", "login"}}));
      } else {
        EXPECT_TRUE(got[i].Params.empty()) << i;
      }
    }
  }
  EXPECT_EQ(lc->GetAllStates(), (lifecycle::AppStates{"RUNNING", "NA", "IN_PROGRESS", "", "", ""}));
}

TEST(Lifecycle, FullQueueDropsWithWarningWithoutBlocking) {
  LogCapture log;
  auto lc = lifecycle::New();
  auto slow = lc->Subscribe("slow", 5);
  auto roomy = lc->Subscribe("roomy", 10);

  const char* values[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7"};
  for (const char* v : values) lc->SetConfigState(v);

  auto got = Drain(slow);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.front().State, "A1");
  EXPECT_EQ(got.back().State, "A5");
  EXPECT_EQ(Drain(roomy).size(), 7u);

  EXPECT_TRUE(log.sink().Contains(
      "lifecycle: state event listener for ID slow is busy, state change event CONFIG_STATE for A6 was dropped"));
  EXPECT_TRUE(log.sink().Contains(
      "lifecycle: state event listener for ID slow is busy, state change event CONFIG_STATE for A7 was dropped"));
  EXPECT_FALSE(log.sink().Contains("ID roomy"));
  EXPECT_FALSE(log.sink().Contains("for A5 was dropped"));

  // Once the subscriber has read, it hears of changes again; lost ones stay lost.
  lc->SetConfigState("A8");
  got = Drain(slow);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].State, "A8");
}

TEST(Lifecycle, SubscribeAndUnsubscribe) {
  auto lc = lifecycle::New();
  auto first = lc->Subscribe("x", 2);
  auto again = lc->Subscribe("x", 50);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->capacity(), 2u);

  lc->Unsubscribe("never-subscribed");
  lc->SetAppState("RUNNING");
  EXPECT_EQ(Drain(first).size(), 1u);

  lc->Unsubscribe("x");
  lc->SetAppState("NOT_CONFIGURED");
  EXPECT_TRUE(Drain(first).empty());
  EXPECT_FALSE(first->closed());

  // A new subscription under the same id is a new queue.
  auto fresh = lc->Subscribe("x", 3);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->capacity(), 3u);
}

TEST(Lifecycle, WaitForReturnsAtOnceWhenAlreadySet) {
  auto lc = lifecycle::New();
  lc->SetAppState("RUNNING");
  lc->WaitFor("main", "APP_STATE", "RUNNING");
  // No subscription is left behind: subscribing "main" now makes a new queue.
  EXPECT_EQ(lc->Subscribe("main", 1)->capacity(), 1u);
}

// Waits until the queue is empty, that is until its reader has taken everything.
void WaitDrained(const lifecycle::SystemEventChannel& ch) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10); ch->size() > 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader stopped taking events";
    std::this_thread::yield();
  }
}

TEST(Lifecycle, WaitForIgnoresOtherChangesAndEndsOnTheWantedOne) {
  auto lc = lifecycle::New();
  // WaitFor takes over an existing subscription of its id, so changes queued
  // here before it starts are the first it reads.
  auto ch = lc->Subscribe("main", 10);
  lc->SetConnectionState("RUNNING");  // right value, other type
  lc->SetConfigState("RUNNING");
  lc->SetAppState("NOT_CONFIGURED");  // right type, other value

  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    lc->WaitFor("main", "APP_STATE", "RUNNING");
    done = true;
  });
  WaitDrained(ch);
  // One more change: once it is taken too, the three before it were handled.
  lc->SetAuthState("AUTHENTICATED");
  WaitDrained(ch);
  EXPECT_FALSE(done);

  lc->SetAppState("RUNNING");
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_NE(lc->Subscribe("main", 1), ch);
}

TEST(Lifecycle, WaitForCannotMissAChangeMadeWhileItStarts) {
  // Several waiters and one setter are released together, round after round,
  // so the change often lands while a waiter is starting.
  constexpr int kRounds = 3000;
  constexpr int kWaiters = 2;
  for (int round = 0; round < kRounds; ++round) {
    auto lc = lifecycle::New();
    std::atomic<int> ready{0};
    auto go = [&] {
      ready.fetch_add(1);
      while (ready.load() < kWaiters + 1) std::this_thread::yield();
    };
    std::vector<std::future<bool>> returned;
    std::vector<std::jthread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      auto result = std::make_shared<std::promise<bool>>();
      returned.push_back(result->get_future());
      waiters.emplace_back([&, w, result](std::stop_token stop) {
        go();
        result->set_value(lc->WaitFor("main" + std::to_string(w), "APP_STATE", "RUNNING", stop));
      });
    }
    std::jthread setter([&] {
      go();
      lc->SetAppState("RUNNING");
    });
    setter.join();
    for (int w = 0; w < kWaiters; ++w) {
      if (returned[w].wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        for (auto& t : waiters) t.request_stop();
        FAIL() << "waiter " << w << " missed the change in round " << round;
      }
      ASSERT_TRUE(returned[w].get());
    }
  }
}

TEST(Lifecycle, WaitForGivesUpWhenStopped) {
  auto lc = lifecycle::New();
  std::promise<bool> result;
  auto returned = result.get_future();
  std::jthread waiter([&](std::stop_token stop) {
    result.set_value(lc->WaitFor("main", "APP_STATE", "RUNNING", stop));
  });
  waiter.request_stop();
  EXPECT_FALSE(returned.get());
  EXPECT_EQ(lc->Subscribe("main", 1)->capacity(), 1u);
}

}  // namespace

namespace {

// A transition of several states is one change to readers: while one thread
// switches between "logged in" and "logged out" as whole transitions, another
// only ever reads one of the two whole snapshots. Subscribers hear each
// changed state, in the order given, and nothing for an unchanged one.
TEST(Lifecycle, ATransitionIsSeenWholeAndAnnouncedInOrder) {
  auto lc = lifecycle::New();
  auto events = lc->Subscribe("watcher", 16);
  lc->SetStates({{"CONFIG_STATE", "CONFIGURED"}, {"AUTH_STATE", "AUTHENTICATED"}, {"CONN_STATE", "CONNECTED"},
                 {"APP_STATE", "STARTING"}, {"OTHER", "X"}});
  std::vector<std::string> heard;
  for (const auto& ev : Drain(events)) heard.push_back(ev.Type + "=" + ev.State);
  EXPECT_EQ(heard, (std::vector<std::string>{"CONFIG_STATE=CONFIGURED", "AUTH_STATE=AUTHENTICATED",
                                              "CONN_STATE=CONNECTED"}));
  lc->Unsubscribe("watcher");

  const lifecycle::AppStates in{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""};
  const lifecycle::AppStates out{"NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED", "", ""};
  auto set = [&](const lifecycle::AppStates& s) {
    lc->SetStates({{"CONFIG_STATE", s.Config}, {"AUTH_STATE", s.Auth}, {"CONN_STATE", s.Connection},
                   {"APP_STATE", s.App}});
  };
  set(out);
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) set(i % 2 == 0 ? in : out);
    done = true;
  });
  std::size_t torn = 0;
  std::size_t reads = 0;
  while (!done || reads < 100) {
    const auto s = lc->GetAllStates();
    ++reads;
    if (s != in && s != out) ++torn;
  }
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

}  // namespace
