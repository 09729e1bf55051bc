#include "adapter/service_notifier.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/cloud_worker.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "support/files.hpp"
#include "support/notify_listener.hpp"
#include "tests/bus/transport_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using adapter::ServiceNotifier;
using test_support::NotifyListener;

constexpr auto kNotifyWait = 10s;

// ---- the environment ----

struct NotifyEnvCase {
  const char* name;
  const char* socket;        // NOTIFY_SOCKET; null: unset
  const char* usec;          // WATCHDOG_USEC; null: unset
  const char* pid;           // WATCHDOG_PID; null: unset, "self": this process
  std::int64_t watchdog_us;  // what is used
};

class NotifyEnvTest : public ::testing::TestWithParam<NotifyEnvCase> {
 protected:
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
};

TEST_P(NotifyEnvTest, TakesTheSocketAndAWatchdogMeantForThisProcess) {
  const auto& c = GetParam();
  auto set = [](const char* key, const char* value) {
    if (value) ::setenv(key, value, 1);
    else ::unsetenv(key);
  };
  set("NOTIFY_SOCKET", c.socket);
  set("WATCHDOG_USEC", c.usec);
  const std::string self = std::to_string(::getpid());
  set("WATCHDOG_PID", c.pid && std::string(c.pid) == "self" ? self.c_str() : c.pid);
  auto settings = ServiceNotifier::FromEnvironment();
  EXPECT_EQ(settings.socket, c.socket ? c.socket : "");
  EXPECT_EQ(settings.watchdog.count(), c.watchdog_us);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyEnvTest,
    ::testing::Values(NotifyEnvCase{"nothing", nullptr, nullptr, nullptr, 0},
                      NotifyEnvCase{"socket_only", "/run/systemd/notify", nullptr, nullptr, 0},
                      NotifyEnvCase{"watchdog", "@sd", "240000000", nullptr, 240000000},
                      NotifyEnvCase{"watchdog_of_this_pid", "@sd", "2000000", "self", 2000000},
                      NotifyEnvCase{"watchdog_of_another_pid", "@sd", "2000000", "1", 0},
                      NotifyEnvCase{"zero", "@sd", "0", nullptr, 0},
                      NotifyEnvCase{"negative", "@sd", "-5", nullptr, 0},
                      NotifyEnvCase{"not_a_number", "@sd", "12x", nullptr, 0},
                      NotifyEnvCase{"empty", "@sd", "", nullptr, 0},
                      NotifyEnvCase{"too_large", "@sd", "99999999999999999999", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the datagrams ----

// A listener on a path or on an abstract name, and a notifier pointed at it.
class NotifyProtocolTest : public ::testing::TestWithParam<bool> {
 protected:
  NotifyProtocolTest()
      : dir_("adax-notify"),
        listener_(GetParam() ? "@adax-notify-" + bus::NewUuid() : (dir_.path() / "notify").string()) {}
  test_support::TempDir dir_;
  NotifyListener listener_;
};

TEST_P(NotifyProtocolTest, SendsReadyStatusAndStoppingAsSingleDatagrams) {
  ServiceNotifier notifier({listener_.Address(), 0us});
  notifier.Status("waiting for the broker");
  notifier.Status("waiting for the broker");  // unchanged: not sent again
  notifier.Status("line\nbreak");
  notifier.Watch({{}, nullptr, nullptr});
  notifier.Stopping();
  std::vector<std::string> got;
  while (auto d = listener_.Next(kNotifyWait)) {
    got.push_back(*d);
    if (*d == "STOPPING=1") break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"STATUS=waiting for the broker", "STATUS=line break", "READY=1",
                                           "STOPPING=1"}));
  // Without a watchdog there is no chore to run.
  EXPECT_FALSE(notifier.WatchdogChore().run);
}

INSTANTIATE_TEST_SUITE_P(Address, NotifyProtocolTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "abstract" : "path"; });

TEST(NotifyDisabled, WithoutASocketNothingIsSentAndNoChoreRuns) {
  NotifyListener listener("@adax-notify-" + bus::NewUuid());
  ServiceNotifier notifier({"", 2s});
  notifier.Status("waiting for the broker");
  notifier.Watch({{[](std::function<void()> m) { m(); return true; }}, nullptr, nullptr});
  notifier.WatchdogRound();
  notifier.WatchdogRound();
  notifier.Stopping();
  EXPECT_FALSE(notifier.WatchdogChore().run);
  EXPECT_EQ(listener.TryNext(), std::nullopt);
}

TEST(NotifyChore, RunsEveryHalfWatchdogPeriodRoundedUp) {
  NotifyListener listener("@adax-notify-" + bus::NewUuid());
  EXPECT_EQ(ServiceNotifier({listener.Address(), 240s}).WatchdogChore().period, 120s);
  EXPECT_EQ(ServiceNotifier({listener.Address(), 1001us}).WatchdogChore().period, 1ms);
  EXPECT_EQ(ServiceNotifier({listener.Address(), 3001us}).WatchdogChore().period, 2ms);
}

// ---- the watchdog over the real lanes ----

// A transport on a broker with a handler that holds the delivery thread on
// request, and a cloud lane; the test runs the rounds itself, so that what a
// round sends is on the socket when it returns.
class NotifyWatchdogTest : public ::testing::TestWithParam<const char*> {
 protected:
  static constexpr char kTopic[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";

  void SetUp() override {
    transport_ = testing_bus::Connected(broker_.Uri());
    transport_->RegisterHandler(
        "hold",
        [this](const std::shared_ptr<bus::Message>&) {
          entered_.set_value();
          released_.wait();
        },
        {kTopic, "*", "*"});
    ASSERT_TRUE(transport_->Subscribe(kTopic).ok());
    notifier_.Watch({{[this](std::function<void()> m) { return transport_->PostToDeliveryThread(std::move(m)); },
                      [this](std::function<void()> m) { return lane_.Post(std::move(m)); }},
                     nullptr, nullptr});
    ASSERT_EQ(listener_.Next(kNotifyWait), "READY=1");
  }
  void TearDown() override {
    if (!released_set_) release_.set_value();
    notifier_.Unwatch();
    transport_->Stop();
    lane_.Stop();
  }

  // Returns once both lanes ran everything posted to them before.
  void Drain() {
    DrainLane("delivery");
    DrainLane("cloud");
  }
  void DrainLane(const std::string& lane) {
    std::promise<void> ran;
    if (lane == "delivery") {
      ASSERT_TRUE(transport_->PostToDeliveryThread([&] { ran.set_value(); }));
    } else {
      ASSERT_TRUE(lane_.Post([&] { ran.set_value(); }));
    }
    ASSERT_EQ(ran.get_future().wait_for(kNotifyWait), std::future_status::ready);
  }
  // Holds one lane until Release. Everything posted before runs first, on
  // the held lane by its order, on the other one drained.
  void Hold(const std::string& lane) {
    DrainLane(lane == "delivery" ? "cloud" : "delivery");
    if (lane == "delivery") {
      recorder_.Publish(kTopic, bus::NewMessage("cmd.hold", "s", "null", {}).SerializeToJson().value());
    } else {
      ASSERT_TRUE(lane_.Post([this] {
        entered_.set_value();
        released_.wait();
      }));
    }
    ASSERT_EQ(entered_.get_future().wait_for(kNotifyWait), std::future_status::ready);
  }
  void Release() {
    released_set_ = true;
    release_.set_value();
  }

  sim::Broker broker_;
  sim::BusRecorder recorder_{broker_.Uri()};
  NotifyListener listener_{"@adax-notify-" + bus::NewUuid()};
  ServiceNotifier notifier_{{listener_.Address(), 2s}};
  std::unique_ptr<bus::MqttTransport> transport_;
  adapter::CloudWorker lane_{4};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_set_ = false;
};

TEST_P(NotifyWatchdogTest, PingsOnlyWhileBothLanesRunTheirMarkers) {
  // Watch posted the first markers: once they ran, a round pings.
  Drain();
  notifier_.WatchdogRound();
  EXPECT_EQ(listener_.TryNext(), "WATCHDOG=1");

  // A held lane: the round's marker waits behind the held work, and no round
  // pings for as long as it waits (one marker per lane, not one per round).
  Hold(GetParam());
  notifier_.WatchdogRound();
  EXPECT_EQ(listener_.TryNext(), "WATCHDOG=1");  // the markers of the round before had run
  for (int round = 0; round < 3; ++round) {
    notifier_.WatchdogRound();
    EXPECT_EQ(listener_.TryNext(), std::nullopt) << "pinged in round " << round << " with the " << GetParam()
                                                 << " lane held";
  }

  // Released: the waiting marker runs, and the next round pings again.
  Release();
  Drain();
  notifier_.WatchdogRound();
  EXPECT_EQ(listener_.TryNext(), "WATCHDOG=1");

  // Unwatched (the stop): no round pings or posts any more.
  notifier_.Unwatch();
  Drain();
  notifier_.WatchdogRound();
  EXPECT_EQ(listener_.TryNext(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(HeldLane, NotifyWatchdogTest, ::testing::Values("delivery", "cloud"),
                         [](const auto& info) { return std::string(info.param); });

TEST(NotifyReadiness, ReadyAndPingsWaitForTheSubscriptions) {
  NotifyListener listener("@adax-notify-" + bus::NewUuid());
  ServiceNotifier notifier({listener.Address(), 2s});
  std::atomic<bool> subscribed{false};
  std::atomic<int> markers_run{0};
  auto lane = [&](std::function<void()> m) {
    m();
    ++markers_run;
    return true;
  };
  std::string status = "waiting for a login";
  notifier.Watch({{lane}, [&] { return status; }, [&] { return subscribed.load(); }});
  notifier.WatchdogRound();
  notifier.WatchdogRound();
  // Not ready: neither READY=1 nor a ping, though the lane runs its markers;
  // the status is kept current all the same.
  EXPECT_EQ(listener.TryNext(), "STATUS=waiting for a login");
  EXPECT_EQ(listener.TryNext(), std::nullopt);
  EXPECT_GE(markers_run.load(), 2);
  subscribed = true;
  status = "polling 3 heaters";
  notifier.WatchdogRound();
  EXPECT_EQ(listener.TryNext(), "READY=1");
  EXPECT_EQ(listener.TryNext(), "WATCHDOG=1");
  EXPECT_EQ(listener.TryNext(), "STATUS=polling 3 heaters");
  notifier.Unwatch();
}

}  // namespace
