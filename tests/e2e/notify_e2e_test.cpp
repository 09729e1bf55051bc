// The adapter under a service manager: the notifications it sends to the
// socket NOTIFY_SOCKET names, through the real executable.

#include <chrono>
#include <cstddef>
#include <string>

#include "support/notify_listener.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

// A watchdog of 400 ms: a round every 200 ms.
constexpr char kNotifyWatchdogUsec[] = "400000";
constexpr auto kNotifyGap = 10s;  // the most any awaited notification may take after the one before

class NotifyServiceTest : public Hub {
 protected:
  void StartNotified() {
    StartAdapter({{"NOTIFY_SOCKET", listener_.Address()}, {"WATCHDOG_USEC", kNotifyWatchdogUsec}});
  }
  // Reads up to and including `wanted`; false when it never came.
  bool Until(const std::string& wanted) {
    const bool found = listener_.WaitFor(wanted, kNotifyGap, &seen_);
    EXPECT_TRUE(found) << "no " << wanted << " among:\n" << seen_;
    return found;
  }

  test_support::NotifyListener listener_{"@adax-e2e-notify-" + bus::NewUuid()};
  std::string seen_;  // every datagram read so far, one a line
};

std::size_t ScenarioHeaters() {
  std::size_t n = 0;
  for (const auto& user : sim::FakeHeaterCloud::DefaultScenario().users) {
    for (const auto& home : user.homes) {
      for (const auto& room : home.rooms) n += room.heaters.size();
    }
    break;  // the adapter's user is the first
  }
  return n;
}

TEST_F(NotifyServiceTest, ReadyAfterTheSubscriptionsWithStatusesPingsAndStopping) {
  StartNotified();
  ASSERT_TRUE(Until("READY=1"));
  // Before READY=1: what the start waited for, in order, and no ping (the
  // service manager arms the watchdog only at READY=1).
  EXPECT_EQ(seen_, "STATUS=waiting for the broker\nSTATUS=waiting for the hub token\nREADY=1\n");

  // The command subscriptions are in place: a request sent right after
  // READY=1, only once, is answered.
  const std::string uid = SendApp("cmd.app.get_state", "null", nullptr);
  EXPECT_TRUE(ReplyTo(uid, "evt.app.state_report").has_value()) << "a request sent at READY=1 went unanswered";

  ASSERT_TRUE(Until("STATUS=waiting for a login"));
  ASSERT_TRUE(Until("WATCHDOG=1"));
  ASSERT_TRUE(Until("WATCHDOG=1"));

  Login();
  ASSERT_TRUE(Until(fmt::format("STATUS=polling {} heaters", ScenarioHeaters())));
  ASSERT_TRUE(Until("WATCHDOG=1"));

  EXPECT_EQ(adax_->Stop(), 0);
  ASSERT_TRUE(Until("STOPPING=1"));
}

TEST_F(NotifyServiceTest, PingsEndWhileTheCloudLaneIsHeldAndComeBackAfter) {
  StartNotified();
  ASSERT_TRUE(Until("READY=1"));
  ASSERT_TRUE(Until("WATCHDOG=1"));

  // A login whose first heater cloud call is held: the cloud lane runs
  // nothing after it.
  cloud_->HoldEndpoint(sim::HeaterEndpoint::kUsers, 1);
  SendApp("cmd.auth.set_tokens", "object", json{{"access_token", kUserToken}});
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kUsers, 1, 20s));
  // What was sent before the hold is passed over; then at most the one ping
  // of the round whose markers ran before the login took the lane, and none
  // over a dozen rounds or more (a slower machine only runs fewer).
  while (listener_.TryNext()) {
  }
  std::size_t pings = 0;
  const auto window_end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < window_end) {
    if (auto d = listener_.Next(100ms); d && *d == "WATCHDOG=1") ++pings;
  }
  EXPECT_LE(pings, 1u) << "the adapter pinged with its cloud lane held";

  cloud_->Release(sim::HeaterEndpoint::kUsers);
  ASSERT_TRUE(Until("WATCHDOG=1"));
}

}  // namespace
}  // namespace e2e
