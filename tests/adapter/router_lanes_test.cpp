// The router's lanes: the cloud worker on its own (order, delayed tasks, the
// bound, the stop), and the router while a heater cloud call hangs:
// cloud-bound commands in order after it, reads and changes at once unless
// they depend on what waits, a stop that drops what still waits, and a
// channel that takes only the router's topics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/cloud_worker.hpp"
#include "router_fixture.hpp"
#include "support/eventually.hpp"

namespace routertest {
namespace {

using sim::HeaterEndpoint;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records the order in which tasks ran.
class Trace {
 public:
  void Add(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Blocks the worker until released, so that what is posted meanwhile waits.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  adapter::CloudWorker::Task Task() {
    return [this] {
      entered.set_value();
      opened.wait_for(kWait);
    };
  }
};

TEST(RouterCloudWorker, RunsTasksInOrderDelayedOnesWhenDueAndRefusesBeyondItsBound) {
  adapter::CloudWorker worker(3);
  Trace trace;
  Gate gate;
  ASSERT_TRUE(worker.TryPost(gate.Task()));
  ASSERT_EQ(gate.entered.get_future().wait_for(kWait), std::future_status::ready);

  // Posted first, due last: a delayed task waits its time, not its turn, and
  // takes no place of the bound.
  ASSERT_TRUE(worker.PostAfter(200ms, [&] { trace.Add("delayed"); }));
  ASSERT_TRUE(worker.TryPost([&] { trace.Add("a"); }));
  ASSERT_TRUE(worker.TryPost([&] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(worker.TryPost([&] { trace.Add("c"); }));
  EXPECT_FALSE(worker.TryPost([&] { trace.Add("over the bound"); }));
  EXPECT_EQ(worker.Waiting(), 3u);
  EXPECT_EQ(worker.Scheduled(), 1u);
  // Internal work is never refused for the bound.
  ASSERT_TRUE(worker.Post([&] { trace.Add("b"); }));
  std::promise<void> last;
  ASSERT_TRUE(worker.PostAfter(400ms, [&] { last.set_value(); }));
  gate.open.set_value();

  ASSERT_EQ(last.get_future().wait_for(kWait), std::future_status::ready);
  // A task that throws ends only itself.
  EXPECT_THAT(trace.Seen(), ElementsAre("a", "c", "b", "delayed"));
  EXPECT_EQ(worker.Stop(), 0u);
  EXPECT_FALSE(worker.Post([] {}));
}

TEST(RouterCloudWorker, StopEndsAfterTheTaskInHandAndDropsWhatWaits) {
  auto worker = std::make_unique<adapter::CloudWorker>(8);
  Trace trace;
  Gate gate;
  ASSERT_TRUE(worker->TryPost(gate.Task()));
  ASSERT_EQ(gate.entered.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(worker->TryPost([&] { trace.Add("queued"); }));
  ASSERT_TRUE(worker->PostAfter(std::chrono::hours(1), [&] { trace.Add("delayed"); }));

  auto stopped = std::async(std::launch::async, [&] { return worker->Stop(); });
  ASSERT_TRUE(test_support::eventually([&] { return worker->Stopped(); }));
  gate.open.set_value();
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 2u);
  EXPECT_TRUE(trace.Seen().empty());
  EXPECT_FALSE(worker->TryPost([] {}));
  EXPECT_EQ(worker->Stop(), 0u);
}

// Scheduled tasks, however many, leave the bound to the tasks that wait to
// run now.
TEST(RouterCloudWorker, ScheduledTasksNeverFillTheBound) {
  adapter::CloudWorker worker(2);
  Gate gate;
  ASSERT_TRUE(worker.TryPost(gate.Task()));
  ASSERT_EQ(gate.entered.get_future().wait_for(kWait), std::future_status::ready);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(worker.PostAfter(std::chrono::hours(1), [] {}));
  Trace trace;
  ASSERT_TRUE(worker.TryPost([&] { trace.Add("a"); }));
  ASSERT_TRUE(worker.TryPost([&] { trace.Add("b"); }));
  EXPECT_FALSE(worker.TryPost([&] { trace.Add("over the bound"); }));
  EXPECT_EQ(worker.Waiting(), 2u);
  EXPECT_EQ(worker.Scheduled(), 10u);
  std::promise<void> ran;
  ASSERT_TRUE(worker.Post([&] { ran.set_value(); }));
  gate.open.set_value();
  ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_THAT(trace.Seen(), ElementsAre("a", "b"));
  EXPECT_EQ(worker.Waiting(), 0u);
  EXPECT_EQ(worker.Scheduled(), 10u);
  EXPECT_EQ(worker.Stop(), 10u);
}

// Close, the stop request's first step: it returns while the task in hand
// still runs, refuses every new task, and no queued task starts after the one
// in hand; Stop then counts what Close dropped.
TEST(RouterCloudWorker, CloseStartsNothingMoreAndStopCountsWhatItDropped) {
  adapter::CloudWorker worker(8);
  Trace trace;
  Gate gate;
  ASSERT_TRUE(worker.TryPost(gate.Task()));
  ASSERT_EQ(gate.entered.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(worker.TryPost([&] { trace.Add("queued"); }));
  ASSERT_TRUE(worker.Post([&] { trace.Add("internal"); }));
  ASSERT_TRUE(worker.PostAfter(1ms, [&] { trace.Add("delayed"); }));

  auto closed = std::async(std::launch::async, [&] { worker.Close(); });
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready) << "Close waited for the task in hand";
  EXPECT_TRUE(worker.Stopped());
  EXPECT_EQ(worker.Waiting(), 0u);
  EXPECT_EQ(worker.Scheduled(), 0u);
  EXPECT_FALSE(worker.TryPost([&] { trace.Add("late"); }));
  EXPECT_FALSE(worker.Post([&] { trace.Add("late"); }));
  EXPECT_FALSE(worker.PostAfter(1ms, [&] { trace.Add("late"); }));

  gate.open.set_value();
  EXPECT_EQ(worker.Stop(), 3u);
  EXPECT_TRUE(trace.Seen().empty());
  EXPECT_EQ(worker.Stop(), 0u);
}

class RouterLanes : public RouterTest {};

// While a new target waits for the heater cloud, the reads are answered; the
// cloud-bound commands sent meanwhile run after it, in order. A read of the
// stored heaters that comes after a delete waits for it: the heater is
// withdrawn before anything more is told of it.
TEST_F(RouterLanes, ReadsAreAnsweredWhileACloudCallHangsAndCloudCommandsKeepTheirOrder) {
  StoreScenario();
  cloud_.HoldEndpoint(HeaterEndpoint::kControl, 1);
  Send("cmd.setpoint.set", "str_map", Json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}}, false,
       "thermostat", DeviceTopic("cmd", "thermostat", "4003"));
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kControl, 1, kWait));
  const std::string sensor = Send("cmd.sensor.get_report", "null", nullptr, true, "sensor_temp",
                                  DeviceTopic("cmd", "sensor_temp", "4001"));
  Send("cmd.thing.delete", "str_map", Json{{"address", "4003"}});
  Send("cmd.thing.get_inclusion_report", "string", "4003");
  Send("cmd.sensor.get_report", "null", nullptr, true, "sensor_temp", DeviceTopic("cmd", "sensor_temp", "4003"));

  const std::string state = Send("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  ASSERT_TRUE(WaitFor(DeviceTopic("evt", "sensor_temp", "4001"), 1));
  EXPECT_EQ(On(kRespTopic).at(0)["corid"], state);
  EXPECT_EQ(On(DeviceTopic("evt", "sensor_temp", "4001")).at(0)["corid"], sensor);
  // The delete was queued before the state was asked for: it still waits,
  // and so do the reads of the heaters behind it.
  EXPECT_TRUE(On(kEvtTopic).empty());
  EXPECT_TRUE(On(DeviceTopic("evt", "thermostat", "4003")).empty());
  EXPECT_TRUE(On(DeviceTopic("evt", "sensor_temp", "4003")).empty());
  EXPECT_EQ(router_->CloudLane().Waiting(), 3u);

  cloud_.Release(HeaterEndpoint::kControl);
  Drain();
  std::vector<std::string> order;
  for (const auto& m : Published()) {
    Json j = Json::parse(m.payload);
    if (m.topic == kEvtTopic || m.topic.ends_with("/ad:4003")) order.push_back(j["type"]);
  }
  EXPECT_THAT(order, ElementsAre("evt.setpoint.report", "evt.thing.exclusion_report", "evt.thing.inclusion_report",
                                 "evt.sensor.report"));
}

// What waits on the cloud lane and what does not, while a cloud call hangs:
// a change runs at once unless a command still on the lane changes what it
// reads or changes, or reads what it changes; then it queues, and so does a
// change behind one that queues. The replies come in the order the commands
// took effect, and what a queued change sees is what the commands before it
// left.
struct OrderCase {
  const char* name;
  sim::HeaterEndpoint held;
  const char* held_type;  // cmd.setpoint.set (for 4003), cmd.auth.set_tokens or cmd.system.sync
  std::vector<std::string> changes;
  std::size_t waiting;                // queued on the lane behind the held command
  std::vector<std::string> replies;   // on the reply topic, in order
  std::vector<std::string> poller;    // calls, in order
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class RouterOrder : public RouterTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(RouterOrder, AChangeWaitsOnlyForTheCommandsItDependsOn) {
  const OrderCase& c = GetParam();
  const std::string held_type = c.held_type;
  if (held_type != "cmd.auth.set_tokens") StoreScenario();
  cloud_.HoldEndpoint(c.held, 1);
  if (held_type == "cmd.setpoint.set") {
    Send(held_type, "str_map", Json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}}, false, "thermostat",
         DeviceTopic("cmd", "thermostat", "4003"));
  } else if (held_type == "cmd.auth.set_tokens") {
    Send(held_type, "object", {{"access_token", kOAuthToken}});
  } else {
    Send(held_type, "null", nullptr);
  }
  ASSERT_TRUE(cloud_.WaitForRequests(c.held, 1, kWait));

  const Json values = {{"cmd.log.set_level", "debug"},
                       {"cmd.config.extended_set", {{"poll_time_min", "10"}}},
                       {"cmd.app.factory_reset", nullptr},
                       {"cmd.system.reconnect", nullptr},
                       {"cmd.auth.logout", nullptr}};
  for (const std::string& type : c.changes) {
    const Json& value = values.at(type);
    Send(type, value.is_string() ? "string" : value.is_object() ? "object" : "null", value);
  }
  // Taken in order: once this read is answered, every change has run or queued.
  Send("cmd.app.get_state", "null", nullptr);
  const auto answered = std::find(c.replies.begin(), c.replies.end(), "evt.app.state_report");
  ASSERT_NE(answered, c.replies.end());
  ASSERT_TRUE(WaitFor(kRespTopic, static_cast<std::size_t>(answered - c.replies.begin()) + 1));
  EXPECT_EQ(router_->CloudLane().Waiting(), c.waiting);
  const bool level_set = std::find(c.changes.begin(), c.changes.end(), "cmd.log.set_level") != c.changes.end();
  if (level_set) {
    EXPECT_EQ(base::logging::GetLevel(), base::logging::Level::kDebug) << "the level set waited";
  }

  cloud_.Release(c.held);
  Drain();
  std::vector<std::string> replies;
  for (const Json& reply : On(kRespTopic)) replies.push_back(reply["type"]);
  EXPECT_THAT(replies, ElementsAreArray(c.replies));
  EXPECT_THAT(poller_.Calls(), ElementsAreArray(c.poller));
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, RouterOrder,
    ::testing::Values(
        // A new target reads the login and the heaters only.
        OrderCase{"settings_beside_a_target",
                  HeaterEndpoint::kControl,
                  "cmd.setpoint.set",
                  {"cmd.config.extended_set", "cmd.log.set_level", "cmd.app.factory_reset"},
                  0,
                  {"evt.app.config_report", "evt.app.config_action_report", "evt.app.state_report"},
                  {"Reset 10"}},
        // The logout waits for the target, the interval set for the logout,
        // and then finds no user.
        OrderCase{"logout_behind_a_target",
                  HeaterEndpoint::kControl,
                  "cmd.setpoint.set",
                  {"cmd.auth.logout", "cmd.config.extended_set"},
                  2,
                  {"evt.app.state_report", "evt.pd7.response", "evt.app.config_report"},
                  {"Stop"}},
        // A login changes the user and the states, not the log level.
        OrderCase{"settings_behind_a_login",
                  HeaterEndpoint::kUsers,
                  "cmd.auth.set_tokens",
                  {"cmd.log.set_level", "cmd.config.extended_set", "cmd.system.reconnect"},
                  2,
                  {"evt.app.state_report", "evt.auth.status_report", "evt.app.config_report",
                   "evt.app.config_action_report"},
                  {"Start", "Reset 10"}},
        // A sync reads the user and changes the heaters only.
        OrderCase{"settings_beside_a_sync",
                  HeaterEndpoint::kState,
                  "cmd.system.sync",
                  {"cmd.config.extended_set", "cmd.app.factory_reset", "cmd.auth.logout"},
                  1,
                  {"evt.app.config_report", "evt.app.config_action_report", "evt.app.state_report",
                   "evt.app.config_action_report", "evt.pd7.response"},
                  {"Reset 10", "Stop"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A read of the stored heaters waits for every command before it on the
// cloud lane that changes them, whichever it is: the inclusion report asked
// for comes after all the change sends; a read of the states does not wait.
TEST_F(RouterLanes, AReadOfTheHeatersWaitsForTheChangesBeforeIt) {
  struct Case {
    const char* type;
    const char* val_t;
    Json val;
    const char* last;  // the type of the change's last message, before the inclusion report
  };
  const Case cases[] = {
      {"cmd.thing.delete", "str_map", {{"address", "4001"}}, "evt.thing.exclusion_report"},
      {"cmd.app.uninstall", "null", nullptr, "evt.thing.exclusion_report"},
      {"cmd.system.sync", "null", nullptr, "evt.app.config_action_report"},
      {"cmd.auth.set_tokens", "object", {{"access_token", kOAuthToken}}, "evt.auth.status_report"},
  };
  StoreScenario();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    cloud_.HoldEndpoint(HeaterEndpoint::kControl, 1);
    Send("cmd.setpoint.set", "str_map", Json{{"temp", "21"}}, false, "thermostat",
         DeviceTopic("cmd", "thermostat", "4001"));
    ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kControl, 1, kWait));
    published_.Clear();
    Send(c.type, c.val_t, c.val);
    Send("cmd.thing.get_inclusion_report", "string", "4001");
    const std::string state = Send("cmd.app.get_state", "null", nullptr);
    ASSERT_TRUE(WaitFor(kRespTopic, 1));
    EXPECT_EQ(On(kRespTopic).at(0)["corid"], state);
    EXPECT_TRUE(On(kEvtTopic).empty());

    cloud_.Release(HeaterEndpoint::kControl);
    Drain();
    std::vector<std::string> order;
    for (const auto& m : Published()) {
      if (m.topic == kEvtTopic || m.topic == kRespTopic) order.push_back(Json::parse(m.payload)["type"]);
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.back(), "evt.thing.inclusion_report");
    EXPECT_EQ(order[order.size() - 2], c.last);
    cloud_.ClearRequests();
  }
}

// A stop while a cloud call hangs: the call is cancelled (as the run sequence
// does), both threads end, and the commands still queued are dropped with one
// line that counts them.
TEST_F(RouterLanes, AStopDropsTheQueuedCloudCommandsWithOneLine) {
  StoreScenario();
  cloud_.HoldEndpoint(HeaterEndpoint::kControl);
  for (const char* device : {"4001", "4002", "4003"}) {
    Send("cmd.setpoint.set", "str_map", Json{{"type", "heat"}, {"temp", "20"}, {"unit", "C"}}, false, "thermostat",
         DeviceTopic("cmd", "thermostat", device));
  }
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kControl, 1, kWait));
  // The delivery thread has taken all three once it answers a later read.
  Send("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));

  auto stopped = std::async(std::launch::async, [&] { router_->Stop(); });
  ASSERT_TRUE(test_support::eventually([&] { return router_->CloudLane().Stopped(); }));
  client_->Cancel();
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(sink_->Contains("<QUIBRouter> stopping: 2 queued cloud commands dropped"));
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kControl), 1u);
  EXPECT_FALSE(router_->RunOnCloudLane([] {}));
  cloud_.Release(HeaterEndpoint::kControl);
}

// A stop as the run sequence makes it: the lane is closed before the cloud
// calls are cancelled, so a login queued behind the cancelled call never
// starts (it would fail on the cancelled client and tell the hub it is not
// authenticated); the one line counts every queued command.
TEST_F(RouterLanes, AStopClosesTheLaneBeforeTheCallInHandIsCancelled) {
  StoreScenario();
  cloud_.HoldEndpoint(HeaterEndpoint::kControl);
  Send("cmd.setpoint.set", "str_map", Json{{"type", "heat"}, {"temp", "20"}, {"unit", "C"}}, false, "thermostat",
       DeviceTopic("cmd", "thermostat", "4003"));
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kControl, 1, kWait));
  Send("cmd.auth.set_tokens", "object", {{"access_token", kOAuthToken}}, false);
  Send("cmd.thing.delete", "str_map", Json{{"address", "999"}});
  // The delivery thread has taken both once it answers a later read.
  Send("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  ASSERT_EQ(router_->CloudLane().Waiting(), 2u);

  router_->CloseCloudLane();
  client_->Cancel();
  router_->Stop();  // the cloud lane joined: whatever the commands published is recorded

  EXPECT_TRUE(sink_->Contains("<QUIBRouter> stopping: 2 queued cloud commands dropped"));
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kUsers), 0u);
  EXPECT_EQ(On(kRespTopic).size(), 1u);  // the get_state's answer only
  EXPECT_TRUE(On(kEvtTopic).empty());    // no login's reports, no exclusion report
  EXPECT_TRUE(On(DeviceTopic("evt", "thermostat", "4003")).empty());
  cloud_.Release(HeaterEndpoint::kControl);
}

// The router's queue takes only its two command topics: a command delivered
// on another topic the transport takes (the discovery topic here) never
// reaches it, so the router can hold up no other consumer.
TEST_F(RouterLanes, TheRouterTakesOnlyItsCommandTopics) {
  Send("cmd.app.get_state", "null", nullptr, true, "adax", "pt:j1/mt:cmd/rt:discovery");
  const std::string device = Send("cmd.mode.get_report", "null", nullptr, false, "thermostat",
                                  DeviceTopic("cmd", "thermostat", "4001"));
  ASSERT_TRUE(WaitFor(DeviceTopic("evt", "thermostat", "4001"), 1));
  Drain();
  EXPECT_TRUE(On(kRespTopic).empty());
  EXPECT_EQ(On(DeviceTopic("evt", "thermostat", "4001")).at(0)["corid"], device);
}

}  // namespace
}  // namespace routertest
