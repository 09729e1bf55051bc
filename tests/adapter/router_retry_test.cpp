// A new target the heater cloud refuses: tried again until it lands (after
// the cloud's Retry-After, otherwise after a back-off) and then reported, or
// given up with a report of the stored target; the newest target of a room
// wins, and a logout drops what still waits. Short back-offs from options.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "router_fixture.hpp"
#include "support/eventually.hpp"

namespace routertest {
namespace {

using sim::HeaterEndpoint;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kDevice[] = "4003";  // room 3002, stored target 18 degrees

class RouterTargetRetry : public RouterTest {
 protected:
  adapter::TargetRetry Retry() const override {
    return {.first = 50ms, .longest = 200ms, .give_up = 2s};
  }

  void SetTarget(const std::string& temp) {
    Send("cmd.setpoint.set", "str_map", Json{{"type", "heat"}, {"temp", temp}, {"unit", "C"}}, false,
         "thermostat", DeviceTopic("cmd", "thermostat", kDevice));
  }

  // "targetTemperature" of every control call, in order.
  std::vector<std::string> SentTargets() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.RequestsTo(HeaterEndpoint::kControl)) {
      out.push_back(Json::parse(r.body)["users"][0]["homes"][0]["rooms"][0]["targetTemperature"].dump());
    }
    return out;
  }

  // "temp" of every set-point report of the device, in order.
  std::vector<std::string> Reported() const {
    std::vector<std::string> out;
    for (const auto& j : On(DeviceTopic("evt", "thermostat", kDevice), "evt.setpoint.report")) {
      out.push_back(j["val"]["temp"]);
    }
    return out;
  }

  // Holds the cloud lane until Open, so that the commands sent meanwhile
  // queue behind it in order; Open waits until `queued` tasks wait.
  class LaneGate {
   public:
    explicit LaneGate(adapter::QUIBRouter& router) : router_(router) {
      // The task holds its own references: it may still be waking up when
      // the gate is gone.
      auto entered = std::make_shared<std::promise<void>>();
      auto entered_future = entered->get_future();
      EXPECT_TRUE(router.RunOnCloudLane([entered, opened = opened_] {
        entered->set_value();
        opened.wait_for(kWait);
      }));
      EXPECT_EQ(entered_future.wait_for(kWait), std::future_status::ready);
    }
    ~LaneGate() { Open(0); }
    void Open(std::size_t queued) {
      if (done_) return;
      done_ = true;
      EXPECT_TRUE(test_support::eventually([&] { return router_.CloudLane().Waiting() >= queued; }));
      open_.set_value();
    }

   private:
    adapter::QUIBRouter& router_;
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
    bool done_ = false;
  };

  // Waits until every task the lane was given before now with a delay of at
  // most `delay` has run: a task posted later with that delay is due after them.
  void DrainDelayed(std::chrono::steady_clock::duration delay) {
    auto done = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(router_->CloudLane().PostAfter(delay, [done] { done->set_value(); }));
    ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready);
    Drain();
  }
};

TEST_F(RouterTargetRetry, ARefusedTargetLandsWhenTheCloudTakesItOrTheStoredTargetIsReported) {
  StoreScenario();
  struct Case {
    const char* name;
    sim::Fault fault;
    std::size_t min_calls;  // control calls, all with the new target
    std::size_t max_calls;
    const char* report;     // "temp" of the one report
    const char* log;
    std::chrono::milliseconds min_gap{0};  // between the first two calls
  };
  // The 429 case comes first: no answer of an earlier case can reach the
  // observer late and pass for one of its own.
  const Case cases[] = {
      // The observer runs just after an answer has left, so the gap it sees
      // is a hair shorter than the wait the client honoured.
      {"429 with Retry-After", {.status = 429, .body = "slow down", .times = 1, .headers = {{"Retry-After", "1"}}},
       2, 2, "23.500000", "<QUIBRouter> retrying target 23.500000 for device ID: [4003] in 1000 ms", 900ms},
      {"two 503s, then success", {.status = 503, .body = "down", .times = 2}, 3, 3, "23.500000",
       "<QUIBRouter> retrying target 23.500000 for device ID: [4003] in 100 ms"},
      {"400", {.status = 400, .body = "bad", .times = 1}, 1, 1, "18.000000",
       "<QUIBRouter> target not set, reporting the stored target"},
      {"502 past the give-up age", {.status = 502, .body = "gateway", .times = -1}, 2, 100, "18.000000",
       "still refused after retrying"},
  };
  // When the control calls of the 429 case were answered; the observer runs
  // on the fake's thread, and may still run after the report has arrived.
  struct Answered {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto answered = std::make_shared<Answered>();
  cloud_.SetObserver([answered](HeaterEndpoint endpoint, const sim::RecordedRequest&, int status) {
    if (endpoint != HeaterEndpoint::kControl || (status != 429 && status != 200)) return;
    std::lock_guard lk(answered->mu);
    answered->at.push_back(std::chrono::steady_clock::now());
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearFaults();
    cloud_.ClearRequests();
    recorder_.Clear();
    sink_->Clear();
    cloud_.SetFault(HeaterEndpoint::kControl, c.fault);

    SetTarget("23.5");
    ASSERT_TRUE(WaitFor(DeviceTopic("evt", "thermostat", kDevice), 1));
    Drain();

    const auto sent = SentTargets();
    EXPECT_GE(sent.size(), c.min_calls);
    EXPECT_LE(sent.size(), c.max_calls);
    EXPECT_THAT(sent, Each("2350"));
    EXPECT_THAT(Reported(), ElementsAre(c.report));
    EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
    if (c.min_gap.count() > 0) {
      ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lk(answered->mu);
        return answered->at.size() >= 2;
      }));
      std::lock_guard lk(answered->mu);
      EXPECT_GE(answered->at[1] - answered->at[0], c.min_gap);
    }
  }
}

// Both targets are queued before either is tried, so the newer one is tried
// while the older one waits for its retry; only the newer one is sent after
// that, whether the cloud takes it at once or only on a retry.
TEST_F(RouterTargetRetry, ANewerTargetReplacesOneWaitingForItsRetry) {
  StoreScenario();
  struct Case {
    int refusals;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {1, {"2000", "2200"}},
      {2, {"2000", "2200", "2200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    cloud_.ClearFaults();
    cloud_.ClearRequests();
    recorder_.Clear();
    cloud_.SetFault(HeaterEndpoint::kControl, {.status = 503, .body = "down", .times = c.refusals});
    {
      LaneGate gate(*router_);
      SetTarget("20");
      SetTarget("22");
      gate.Open(2);
    }
    ASSERT_TRUE(WaitFor(DeviceTopic("evt", "thermostat", kDevice), 1));
    // The older target's retry was queued first with the first back-off.
    DrainDelayed(Retry().first);
    EXPECT_EQ(SentTargets(), c.sent);
    EXPECT_THAT(Reported(), ElementsAre("22.000000"));
  }
}

TEST_F(RouterTargetRetry, ALogoutDropsATargetWaitingForItsRetry) {
  StoreScenario();
  cloud_.SetFault(HeaterEndpoint::kControl, {.status = 503, .body = "down", .times = -1});
  {
    LaneGate gate(*router_);
    SetTarget("20");
    Send("cmd.auth.logout", "null", nullptr, false);
    gate.Open(2);
  }
  Drain();
  // The retry was queued with the first back-off before the logout ran.
  DrainDelayed(Retry().first);
  EXPECT_EQ(SentTargets(), std::vector<std::string>{"2000"});
  EXPECT_THAT(Reported(), IsEmpty());
  EXPECT_TRUE(sink_->Contains("<QUIBRouter> dropping target 20.000000 for device ID: [4003]: the login has ended"));
}

}  // namespace
}  // namespace routertest
