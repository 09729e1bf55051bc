// A new target the heater cloud refuses: tried again until it lands (after
// the cloud's Retry-After, otherwise after a back-off) and then reported, or
// given up with a report of the stored target; the newest target of a room
// wins, and a logout drops what still waits. Short back-offs from options.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <map>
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
      // A try after the Retry-After would come past the give-up age: given up
      // at once, not an hour late. Last: the cloud's pace holds the client
      // back for the seconds asked.
      {"429 with a Retry-After past the give-up age",
       {.status = 429, .body = "slow down", .times = 1, .headers = {{"Retry-After", "5"}}}, 1, 1, "18.000000",
       "still refused after retrying (no try left within 2 s of the first)"},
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
    published_.Clear();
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

// Both targets are queued before either is tried, so the newer one comes
// while the older one waits for its retry; it takes the older one's place, and
// only the newer one is sent after that, whether the cloud takes it on the
// first retry or only on a later one.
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
    published_.Clear();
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

// A logout while a retry's call is out: the logout is no command's turn to
// wait for, so it runs and answers at once; the retry's answer, when it comes,
// reports nothing for the withdrawn heater and is not tried again.
TEST_F(RouterTargetRetry, ALogoutWhileARetryIsOutRunsAtOnceAndTheRetryReportsNothing) {
  StoreScenario();
  cloud_.SetFault(HeaterEndpoint::kControl, {.status = 503, .body = "down", .times = 1});
  // Set before the refusal reaches the adapter: the retry's call is held.
  cloud_.SetObserver([this](HeaterEndpoint endpoint, const sim::RecordedRequest&, int status) {
    if (endpoint == HeaterEndpoint::kControl && status == 503) cloud_.HoldEndpoint(HeaterEndpoint::kControl, 1);
  });
  SetTarget("20");
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kControl, 2, kWait));
  const std::string logout = Send("cmd.auth.logout", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  EXPECT_EQ(On(kRespTopic).at(0)["corid"], logout);

  cloud_.Release(HeaterEndpoint::kControl);
  EXPECT_TRUE(test_support::eventually([&] {
    return sink_->Contains("<QUIBRouter> dropping target 20.000000 for device ID: [4003]: the login has ended");
  }));
  Drain();
  cloud_.SetObserver({});
  EXPECT_EQ(SentTargets(), (std::vector<std::string>{"2000", "2000"}));
  EXPECT_THAT(Reported(), IsEmpty());
}

// Refused targets while the cloud asks to wait: many rooms, and a dial turned
// step by step in one room, more targets than the lane holds commands. Each
// room keeps one scheduled retry, so the lane stays open to every other
// command; a room's older target is never sent after a newer one, and once
// the cloud takes them, only each room's newest target lands.
class RouterTargetRetryPaced : public RouterTargetRetry {
 protected:
  adapter::TargetRetry Retry() const override { return {.first = 50ms, .longest = 200ms, .give_up = 30s}; }

  static sim::HeaterScenario Rooms(int count) {
    sim::ScenarioHome home{2001, "Home", {}};
    for (int i = 0; i < count; ++i) {
      home.rooms.push_back({3101 + i, "Room " + std::to_string(i), 2000, 1900, true,
                            {{4101 + i, "Heater " + std::to_string(i), "heater", 1000, 0, true, 0, 0}}});
    }
    return {{sim::ScenarioUser{1001, "active", {home}}}};
  }
};

TEST_F(RouterTargetRetryPaced, TargetsWaitingForTheCloudNeverFillTheLane) {
  constexpr int kRooms = 6;
  StoreScenario(Rooms(kRooms));
  // Every control call answered, with its room, target and status.
  struct Call {
    int room;
    double target;
    int status;
  };
  struct Calls {
    std::mutex mu;
    std::vector<Call> seen;
  };
  auto calls = std::make_shared<Calls>();
  cloud_.SetObserver([calls](HeaterEndpoint endpoint, const sim::RecordedRequest& request, int status) {
    if (endpoint != HeaterEndpoint::kControl) return;
    const Json room = Json::parse(request.body)["users"][0]["homes"][0]["rooms"][0];
    std::lock_guard lk(calls->mu);
    calls->seen.push_back({room["id"].get<int>() - 3101, room["targetTemperature"].get<double>(), status});
  });
  // The cloud asks to wait a second, again and again, until the test lifts it.
  cloud_.SetFault(HeaterEndpoint::kControl,
                  {.status = 429, .body = "slow down", .times = -1, .headers = {{"Retry-After", "1"}}});

  // Two rounds over every room, then the dial of the first room turned step
  // by step: more targets than kCloudLaneCapacity, sent in batches that the
  // lane takes before the next. Room index and hundredths of a degree, in
  // quarter degrees, rising: a float holds them exactly, so the control call
  // carries them unchanged.
  std::vector<std::pair<int, int>> targets;
  for (int round = 0; round < 2; ++round) {
    for (int room = 0; room < kRooms; ++room) targets.emplace_back(room, 1500 + 200 * round + 25 * room);
  }
  for (int step = 0; step < static_cast<int>(adapter::kCloudLaneCapacity); ++step) {
    targets.emplace_back(0, 1900 + 25 * step);
  }
  std::map<int, double> newest;  // by room index
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto [room, hundredths] = targets[i];
    Send("cmd.setpoint.set", "str_map",
         Json{{"type", "heat"}, {"temp", fmt::format("{:.2f}", hundredths / 100.0)}, {"unit", "C"}}, false,
         "thermostat", DeviceTopic("cmd", "thermostat", std::to_string(4101 + room)));
    newest[room] = hundredths;
    if (i % 8 == 7) Drain();
  }
  Drain();
  EXPECT_LE(router_->CloudLane().Scheduled(), static_cast<std::size_t>(kRooms));

  // Other commands still get on the lane and run.
  Send("cmd.thing.delete", "str_map", Json{{"address", "999"}});
  ASSERT_TRUE(WaitFor(kEvtTopic, 1));
  EXPECT_EQ(On(kEvtTopic, "evt.thing.exclusion_report").size(), 1u);
  EXPECT_FALSE(sink_->Contains("cloud lane full"));
  for (int room = 0; room < kRooms; ++room) {
    EXPECT_TRUE(On(DeviceTopic("evt", "thermostat", std::to_string(4101 + room))).empty()) << room;
  }

  // The cloud takes targets again: each room's newest lands, once.
  cloud_.ClearFaults();
  for (int room = 0; room < kRooms; ++room) {
    ASSERT_TRUE(WaitFor(DeviceTopic("evt", "thermostat", std::to_string(4101 + room)), 1)) << room;
  }
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lk(calls->mu);
    return std::count_if(calls->seen.begin(), calls->seen.end(), [](const Call& c) { return c.status == 200; }) >=
           kRooms;
  }));
  Drain();
  std::map<int, double> landed;       // by room index
  std::map<int, double> last_sent;    // by room index
  {
    std::lock_guard lk(calls->mu);
    for (const Call& c : calls->seen) {
      SCOPED_TRACE(testing::Message() << "room " << c.room << " target " << c.target << " status " << c.status);
      // An older target of the room never goes out after a newer one.
      EXPECT_GE(c.target, last_sent[c.room]);
      last_sent[c.room] = c.target;
      if (c.status == 200) {
        EXPECT_TRUE(landed.emplace(c.room, c.target).second) << "landed twice";
      }
    }
  }
  EXPECT_EQ(landed, newest);
  for (int room = 0; room < kRooms; ++room) {
    const auto reports = On(DeviceTopic("evt", "thermostat", std::to_string(4101 + room)), "evt.setpoint.report");
    ASSERT_EQ(reports.size(), 1u) << room;
    EXPECT_EQ(reports[0]["val"]["temp"], fmt::format("{:f}", newest[room] / 100.0)) << room;
  }
  EXPECT_EQ(router_->CloudLane().Scheduled(), 0u);
  cloud_.SetObserver({});
}

}  // namespace
}  // namespace routertest
