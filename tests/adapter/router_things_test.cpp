// Heater things through the router: sync, the inclusion report of one stored
// heater, delete and uninstall, and the device services (report requests from
// the stored state, new targets forwarded to the fake heater cloud).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "adapter/router.hpp"
#include "bus/mqtt_transport.hpp"
#include "cloud/processor.hpp"
#include "router_fixture.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "support/eventually.hpp"

namespace routertest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using sim::HeaterEndpoint;

// Addresses of the inclusion reports published, in order.
std::vector<std::string> Included(const std::vector<Json>& events) {
  // Keeps the order and any repeats, so a heater announced twice shows up twice; events of other
  // types are skipped, not reported as a failure.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["type"] == "evt.thing.inclusion_report") out.push_back(e["val"]["address"]);
  }
  return out;
}

// One heater in each home, 4101 in the first and 4201 in the second. The sync test below edits
// this scenario by index and expects the addresses in this order, so swapping homes or rooms
// changes its expectations.
sim::HeaterScenario TwoHomes() {
  sim::ScenarioRoom a{3001, "Kitchen", 2000, 2100, true, {{4101, "Kitchen heater", "heater", 800, 100, true, 0, 0}}};
  sim::ScenarioRoom b{3002, "Cabin", 1500, 1600, true, {{4201, "Cabin heater", "heater", 800, 200, true, 0, 0}}};
  return sim::HeaterScenario{{sim::ScenarioUser{kUser, "active", {{2001, "Home", {a}}, {2002, "Cabin", {b}}}}}};
}

// Runs all cases against the same fixture, so each round first resets the faults, the scenario,
// the stored state and the recorded output. A sync that fails while fetching from the cloud gives
// no answer at all, while a configuration that arrives but is unusable is answered with "error".
TEST_F(RouterTest, SyncAnnouncesProcessesAndAnswers) {
  struct Case {
    const char* name;
    sim::HeaterScenario scenario;
    // Runs after the faults are cleared and the scenario is set, so a fault it installs holds for
    // its own case.
    std::function<void(sim::FakeHeaterCloud&)> arrange;
    bool with_resp_to;
    std::vector<std::string> included;
    std::size_t reports;                // device reports of the first processing
    std::optional<std::string> status;  // the answer's "op_status", nullopt for none
    const char* log;
  };
  auto nothing = [](sim::FakeHeaterCloud&) {};
  sim::HeaterScenario two_users = TwoHomes();
  // Duplicates the one user, giving a configuration with two user entries. Pushing back an element
  // of the same vector is well defined even when the vector has to grow.
  two_users.users.push_back(two_users.users[0]);
  sim::HeaterScenario twice = TwoHomes();
  // Puts heater 4101 into the second home's room as well, behind 4201, so a walk over the homes
  // meets 4101, 4201 and 4101 again.
  twice.users[0].homes[1].rooms[0].heaters.push_back(twice.users[0].homes[0].rooms[0].heaters[0]);

  // The expected report count is three for each heater entry: 2 entries give 6, and the heater
  // listed in two rooms counts twice, so 3 entries give 9. Repeats are not merged in the inclusion
  // reports either.
  const std::vector<Case> cases = {
      {"two homes", TwoHomes(), nothing, true, {"4101", "4201"}, 6, "ok", "<QUIBRouter> devices synced"},
      {"a heater in two rooms", twice, nothing, true, {"4101", "4201", "4101"}, 9, "ok", ""},
      {"two users", two_users, nothing, true, {}, 0, "error", "<QUIBRouter> invalid configuration. skipping"},
      {"no reply topic", TwoHomes(), nothing, false, {"4101", "4201"}, 6, std::nullopt,
       "<QUIBRouter> responding to MQTT request"},
      {"configuration fails", TwoHomes(),
       [](sim::FakeHeaterCloud& c) { c.FailEndpoint(HeaterEndpoint::kConfiguration, 500, "oops"); }, true, {}, 0,
       std::nullopt, "<QUIBRouter> getting configuration"},
      {"state fails", TwoHomes(), [](sim::FakeHeaterCloud& c) { c.FailEndpoint(HeaterEndpoint::kState, 500, "x"); },
       true, {}, 0, std::nullopt, "<QUIBRouter> getting state"},
  };
  ASSERT_TRUE(config_->SetUserID(kUser).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the case's own arrangement. Without it the configuration fault would
    // still be in place for the "state fails" case, which would then stop one step too early and
    // log the wrong line.
    cloud_.ClearFaults();
    cloud_.SetScenario(c.scenario);
    c.arrange(cloud_);
    ASSERT_TRUE(config_->SetAdaxState({}).ok());  // every value is new to the processor
    published_.Clear();
    sink_->Clear();
    // Taken before the command so that the end of the round can show that a sync, successful or
    // failed, leaves every lifecycle state as it was.
    const auto states = lifecycle_->GetAllStates();

    const std::string uid = Send("cmd.system.sync", "null", nullptr, c.with_resp_to);
    Drain();

    const auto events = On(kEvtTopic);
    EXPECT_EQ(Included(events), c.included);
    // The inclusion reports are not tied to the command: their "corid" is empty, whereas the
    // answer checked further down carries the command's uid.
    for (const auto& e : events) EXPECT_EQ(e["corid"], "");
    std::size_t reports = 0;
    // Adds 1 for each message whose topic has the device part and 0 for the others, which keeps
    // the adapter's own events and answers out of the count.
    for (const auto& m : Published()) reports += m.topic.find("/rt:dev/") != std::string::npos;
    EXPECT_EQ(reports, c.reports);

    const auto answers = On(kRespTopic);
    if (c.status) {
      // A fatal check, because the lines after it index the first answer.
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0]["corid"], uid);
      // The whole object is compared, so "next" is "reload" and both error fields are empty even
      // when "op_status" is "error".
      EXPECT_EQ(answers[0]["val"], Json({{"op", "cmd.system.sync"}, {"op_status", *c.status}, {"next", "reload"},
                                         {"error_code", ""}, {"error_text", ""}}));
    } else {
      EXPECT_THAT(answers, IsEmpty());
    }
    // An empty string in the table means that no log line is checked for the case, not that the
    // log must be empty.
    if (*c.log) {
      EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
    }
    EXPECT_EQ(lifecycle_->GetAllStates(), states);
  }
}

TEST_F(RouterTest, InclusionReportOfOneStoredHeater) {
  StoreScenario();
  struct Case {
    const char* asked;
    std::vector<std::string> included;
  };
  // The address is matched as text here: "04002" does not find heater 4002. The device services
  // further down differ, since there "0042" does find heater 42.
  const Case cases[] = {{"4002", {"4002"}}, {"04002", {}}, {"999", {}}, {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    published_.Clear();
    sink_->Clear();
    Send("cmd.thing.get_inclusion_report", "string", c.asked);
    Drain();
    const auto events = On(kEvtTopic);
    EXPECT_EQ(Included(events), c.included);
    // Together with the check above this rules out events of any other type, which the address
    // list alone would hide.
    EXPECT_EQ(events.size(), c.included.size());
    if (!events.empty()) {
      EXPECT_EQ(events[0]["val"]["product_name"], "Living room door");
      EXPECT_EQ(events[0]["corid"], "");
    }
    // An address that is not stored is passed over silently, with no report and no router log
    // line.
    EXPECT_FALSE(sink_->Contains("<QUIBRouter>"));
  }
}

TEST_F(RouterTest, DeleteWithdrawsTheAddressAsReceived) {
  StoreScenario();
  // Neither "999" nor the empty address belongs to a stored heater, yet both must be answered with
  // an exclusion report, exactly like the stored 4001.
  for (const char* address : {"999", "", "4001"}) {
    SCOPED_TRACE(address);
    published_.Clear();
    const std::string uid = Send("cmd.thing.delete", "str_map", {{"address", address}, {"other", "x"}});
    Drain();
    const auto events = On(kEvtTopic);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "evt.thing.exclusion_report");
    // Exact comparison: the additional "other" key of the command must not find its way into the
    // report.
    EXPECT_EQ(events[0]["val"], Json({{"address", address}}));
    EXPECT_EQ(events[0]["corid"], uid);
    EXPECT_TRUE(sink_->Contains(std::string("<QUIBRouter> sent exclusion report for device ID: ") + address));
  }
  // Nothing is forgotten: the next walk still finds the heater.
  EXPECT_EQ(config_->GetAdaxConfiguration(), client_->GetConfiguration(kUser).value());
}

// One command leads to one exclusion report per stored heater, in stored order, each carrying the
// command's uid. The user, the lifecycle states and the poller must all be untouched afterwards.
TEST_F(RouterTest, UninstallWithdrawsEveryStoredHeaterAndChangesNothing) {
  StoreScenario();
  const auto states = lifecycle_->GetAllStates();
  const std::string uid = Send("cmd.app.uninstall", "null", nullptr);
  Drain();
  const auto events = On(kEvtTopic);
  std::vector<Json> values;
  for (const auto& e : events) {
    EXPECT_EQ(e["type"], "evt.thing.exclusion_report");
    EXPECT_EQ(e["corid"], uid);
    values.push_back(e["val"]);
  }
  EXPECT_THAT(values, ElementsAre(Json({{"address", "4001"}}), Json({{"address", "4002"}}),
                                  Json({{"address", "4003"}})));
  EXPECT_TRUE(sink_->Contains("<QUIBRouter> sent exclusion report for device ID: 4002, device name: Living room door"));
  EXPECT_THAT(On(kRespTopic), IsEmpty());
  EXPECT_EQ(config_->GetUserID(), kUser);
  EXPECT_EQ(lifecycle_->GetAllStates(), states);
  EXPECT_THAT(poller_.Calls(), IsEmpty());
}

// ---- device services ----

// Room 3001 at 21.59 degrees with target 21.5 holds heater 42 (1234 Wh); room
// 3002 at -2.5 degrees holds heater 4003 (0 Wh).
sim::HeaterScenario DeviceScenario() {
  // Temperatures are stored in hundredths of a degree, so 2159 is reported as 21.59 and -250 as
  // -2.5; the energy 1234 is reported as 1.234. The short id 42 leaves room for the zero-padded
  // "0042" in the tests.
  sim::ScenarioRoom living{3001, "Living room", 2159, 2150, true, {{42, "Window", "heater", 800, 1234, true, 0, 0}}};
  sim::ScenarioRoom porch{3002, "Porch", -250, 1800, true, {{4003, "Porch", "heater", 600, 0, true, 0, 0}}};
  return sim::HeaterScenario{{sim::ScenarioUser{kUser, "active", {{2001, "Home", {living, porch}}}}}};
}

TEST_F(RouterTest, ReportRequestsAreAnsweredFromTheStoredState) {
  StoreScenario(DeviceScenario());
  struct Case {
    const char* service;
    const char* device;
    const char* type;
    const char* serv;  // "serv" of the report; "" when nothing is published
    Json val;
    const char* log;
  };
  // The id is looked up as a number, so "0042" reaches heater 42 and "abc" counts as not found.
  // The mode report is "heat" even for the unknown 999, while a setpoint report needs a stored
  // heater. Sensor and meter values are numbers, but the setpoint's "temp" is text with six
  // decimals. The last two commands publish nothing.
  const Case cases[] = {
      {"sensor_temp", "42", "cmd.sensor.get_report", "sensor", 21.59,
       "<QUIBRouter> sending evt sensor_temp for device ID: [42]"},
      {"sensor_temp", "0042", "cmd.sensor.get_report", "sensor", 21.59, ""},
      {"sensor_temp", "4003", "cmd.sensor.get_report", "sensor", -2.5, ""},
      {"meter_elec", "42", "cmd.meter.get_report", "meter", 1.234,
       "<QUIBRouter> sending evt meter_elec for device ID: [42]"},
      {"meter_elec", "4003", "cmd.meter.get_report", "meter", 0, ""},
      {"thermostat", "42", "cmd.setpoint.get_report", "thermostat",
       {{"type", "heat"}, {"temp", "21.500000"}, {"unit", "C"}}, ""},
      {"thermostat", "999", "cmd.mode.get_report", "thermostat", "heat", ""},
      {"sensor_temp", "999", "cmd.sensor.get_report", "", nullptr, "<QUIBRouter> device ID not found: 999"},
      {"meter_elec", "abc", "cmd.meter.get_report", "", nullptr, "<QUIBRouter> device ID not found: abc"},
      {"thermostat", "999", "cmd.setpoint.get_report", "", nullptr, "<QUIBRouter> device ID not found: 999"},
      {"meter_elec", "42", "cmd.meter.reset", "", nullptr, ""},
      {"thermostat", "42", "cmd.mode.set", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.device + " " + c.type);
    published_.Clear();
    sink_->Clear();
    const std::string uid = Send(c.type, "null", nullptr, true, c.service, DeviceTopic("cmd", c.service, c.device));
    Drain();
    const auto published = Published();
    if (!*c.serv) {
      EXPECT_THAT(published, IsEmpty());
    } else {
      ASSERT_EQ(published.size(), 1u);
      // The reply topic repeats the device id as it was received: a request for "0042" is answered
      // on the topic of "0042", not of "42".
      EXPECT_EQ(published[0].topic, DeviceTopic("evt", c.service, c.device));
      const Json j = Json::parse(published[0].payload);
      EXPECT_EQ(j["serv"], c.serv);
      // JSON numbers compare by value, so the integer 0 in the table also matches a reported 0.0.
      EXPECT_EQ(j["val"], c.val);
      EXPECT_EQ(j["corid"], uid);
    }
    if (*c.log) {
      EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
    }
  }
  // Checked once after the loop, so it covers every case: no report request may cause a call to
  // the heater cloud.
  EXPECT_EQ(cloud_.Requests().size(), 0u);
}

// Follows a target from the command to the control request and back to the report. A target that
// was accepted is confirmed with the value sent; one that could be read but not set is answered
// with the stored target; text that is no usable number, or an unknown device, gets no report.
TEST_F(RouterTest, NewTargetGoesToTheCloudAndIsConfirmed) {
  StoreScenario(DeviceScenario());
  struct Case {
    const char* device;
    const char* temp;
    std::optional<std::string> sent;    // "targetTemperature" in the control body, nullopt for no call
    std::optional<std::string> report;  // "temp" of the report, nullopt for none
    const char* log;
    int control_status = 200;
  };
  // The value sent is the target in hundredths, 21.5 becoming 2150. Targets above 35 are cut to
  // 35, so "40" and "inf" both send 3500, while "-5" goes out unchanged as -500. Plain "nan" is
  // read as a number but never sent, whereas "nan(1)" and the too large "1e40" already fail at
  // conversion. The last case is sent, refused with 400, and reports 21.5 again, because the
  // earlier successes did not alter the stored target.
  const Case cases[] = {
      {"42", "21.5", "2150", "21.500000", "<client> setting temperature: 21.500000 on home ID: 2001 and room ID: 3001"},
      {"0042", "40", "3500", "35.000000", ""},
      {"42", "35", "3500", "35.000000", ""},
      {"4003", "-5", "-500", "-5.000000", ""},
      {"42", "inf", "3500", "35.000000", ""},
      // A target that can never land: the stored target is reported back.
      {"42", "nan", std::nullopt, "21.500000", "<QUIBRouter> target not set, reporting the stored target"},
      {"42", "abc", std::nullopt, std::nullopt, "<QUIBRouter> converting temp to float"},
      {"42", "nan(1)", std::nullopt, std::nullopt, "<QUIBRouter> converting temp to float"},
      {"42", "NaN(abc_1)", std::nullopt, std::nullopt, "<QUIBRouter> converting temp to float"},
      {"42", "", std::nullopt, std::nullopt, "<QUIBRouter> converting temp to float"},
      {"42", "1e40", std::nullopt, std::nullopt, "<QUIBRouter> converting temp to float"},
      {"999", "21", std::nullopt, std::nullopt, "<QUIBRouter> device ID not found: 999"},
      {"42", "20", "2000", "21.500000", "<QUIBRouter> target not set, reporting the stored target", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.temp);
    cloud_.ClearFaults();
    if (c.control_status != 200) cloud_.FailEndpoint(HeaterEndpoint::kControl, c.control_status, "oops");
    // Makes the count of control requests below belong to this case alone.
    cloud_.ClearRequests();
    published_.Clear();
    sink_->Clear();
    Send("cmd.setpoint.set", "str_map", {{"temp", c.temp}, {"type", "heat"}}, true, "thermostat",
         DeviceTopic("cmd", "thermostat", c.device));
    Drain();

    const auto control = cloud_.RequestsTo(HeaterEndpoint::kControl);
    if (c.sent) {
      ASSERT_EQ(control.size(), 1u);
      // Heater 4003 is in room 3002; the other ids that lead to a request mean heater 42 in room
      // 3001. The std::string makes this a comparison of text rather than of pointers.
      const std::string room = c.device == std::string("4003") ? "3002" : "3001";
      EXPECT_EQ(control[0].method, "PUT");
      // The body is compared as raw text, so key order and spacing count too, and the target must
      // be a bare number without quotes.
      EXPECT_EQ(control[0].body, R"({"users":[{"id":1001,"homes":[{"id":2001,"rooms":[{"id":)" + room +
                                     R"(,"targetTemperature":)" + *c.sent + "}]}]}]}");
    } else {
      EXPECT_THAT(control, IsEmpty());
    }
    const auto published = Published();
    if (c.report) {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].topic, DeviceTopic("evt", "thermostat", c.device));
      const Json j = Json::parse(published[0].payload);
      EXPECT_EQ(j["type"], "evt.setpoint.report");
      EXPECT_EQ(j["val"], Json({{"type", "heat"}, {"temp", *c.report}, {"unit", "C"}}));
      // Unlike the answer to a report request, this report does not refer back to the command's
      // uid.
      EXPECT_EQ(j["corid"], "");
    } else {
      EXPECT_THAT(published, IsEmpty());
    }
    if (*c.log) {
      EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
    }
    // A call that fails (refused, or a body that cannot be written) is told
    // in the handler's own words too.
    EXPECT_EQ(sink_->Contains("<QUIBRouter> setting temperature"),
              c.control_status != 200 || std::string_view(c.temp) == "nan");
  }
  // The stored state is left for the next poll to bring up to date.
  EXPECT_EQ(config_->GetAdaxState().Users->at(0).Homes->at(0).Rooms->at(0).TargetTemperature, 2150);
}

// No scenario is stored first, so even 4001, which other tests find in the stored default
// scenario, is unknown here.
TEST_F(RouterTest, EveryLookupFailsWithoutAStoredState) {
  for (const char* service : {"sensor_temp", "meter_elec"}) {
    sink_->Clear();
    const std::string type = service == std::string("sensor_temp") ? "cmd.sensor.get_report" : "cmd.meter.get_report";
    Send(type, "null", nullptr, true, service, DeviceTopic("cmd", service, "4001"));
    Drain();
    EXPECT_TRUE(sink_->Contains("<QUIBRouter> device ID not found: 4001")) << service;
  }
  // The recorded messages are not cleared between the two services, so this one check covers both.
  EXPECT_THAT(Published(), IsEmpty());
}

// The router over a real broker, as in the adapter: the transport takes the
// commands in and publishes what the handlers send; a bus recorder plays the
// hub.
class RouterOverBrokerTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // The base fixture's router is released before the processor is replaced and a second router
    // is built on the real transport.
    router_.reset();
    bus::MqttTransportOptions options;
    options.start_fail_retry_count = 3;
    options.retry_sleep_unit = 50ms;
    options.receive_ch_timeout = 5s;
    transport_ = std::make_unique<bus::MqttTransport>(broker_.Uri(), "adax-router-test", "", "", true, 1, 1, options);
    // The transport has to be running before the router starts on it. A failure here also keeps
    // the test body from running.
    ASSERT_TRUE(transport_->Start().ok());
    processor_ = std::make_unique<cloud::StateProcessor>(*config_, *transport_);
    router_ = adapter::NewFromQuibRouter(*transport_, *transport_, *lifecycle_, *config_, *client_, *processor_,
                                         poller_, Environment(), Retry());
    router_->Start();
  }
  void TearDown() override {
    // The transport is a member of this class and is destroyed before the base fixture's members,
    // which include the router. Without this reset the router would outlive the transport it was
    // built on.
    router_.reset();
    RouterTest::TearDown();
  }

  // Publishes a command as the hub would and returns its "uid".
  std::string Publish(const std::string& type, const std::string& val_t, const Json& val) {
    // A fresh uid for each command lets a test pick out the answer to exactly that command.
    const std::string uid = "uid-" + std::to_string(++counter_);
    Json msg = {{"type", type}, {"serv", "adax"}, {"val_t", val_t}, {"val", val}, {"props", nullptr},
                {"tags", nullptr}, {"ver", "1"}, {"ctime", "2024-03-05T14:07:09+01:00"}, {"uid", uid},
                {"resp_to", kRespTopic}};
    recorder_.Publish(kCmdTopic, msg.dump());
    return uid;
  }

  // Declared before the recorder, which needs its address on construction. Destruction runs in
  // reverse, so the transport and the recorder go while the broker still exists.
  sim::Broker broker_;
  sim::BusRecorder recorder_{broker_.Uri()};
  std::unique_ptr<bus::MqttTransport> transport_;
};

// The bus goes away while a login or a sync waits for the heater cloud: the
// MQTT client keeps what the command publishes meanwhile (it counts as handed
// over and is sent after the reconnect), so the command runs to its end
// instead of stopping at its first inclusion report.
TEST_F(RouterOverBrokerTest, LoginAndSyncRunToTheirEndWhileTheBrokerIsAway) {
  struct Case {
    const char* type;
    Json val;
    const char* done;  // the command's last log line
  };
  const std::vector<Case> cases = {
      {"cmd.auth.set_tokens", {{"access_token", kOAuthToken}}, "<QUIBRouter> sent inclusing report"},
      {"cmd.system.sync", nullptr, "<QUIBRouter> devices synced"},
  };
  ASSERT_TRUE(config_->SetUserID(kUser).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Otherwise the state request of the previous case would satisfy the wait below before this
    // command has reached the cloud.
    cloud_.ClearRequests();
    cloud_.HoldEndpoint(HeaterEndpoint::kState, 1);
    sink_->Clear();

    Publish(c.type, c.val.is_null() ? "null" : "object", c.val);
    // The order is what creates the situation: the command is known to be waiting on the held
    // state request, then the broker stops, and only then is the request released. Everything the
    // command publishes afterwards therefore meets a missing broker.
    ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 1, kWait));
    broker_.Stop();
    cloud_.Release(HeaterEndpoint::kState);
    EXPECT_TRUE(test_support::eventually([&] { return sink_->Contains(c.done); }));
    // Read after the command's last log line has appeared, so a publishing failure on the way
    // there would already be in the log.
    EXPECT_FALSE(sink_->Contains("<QUIBRouter> publishing MQTT message"));

    broker_.Restart();
    // The recorder both sends the probes below and sees their answers, so it must be connected
    // first.
    ASSERT_TRUE(recorder_.WaitConnected(kWait));
    // Commands are handled again once the transport is back.
    bool answered = false;
    // The transport may come back later than the recorder, and a command sent before that can be
    // lost. The probe is therefore repeated, up to 20 times with a wait of 500 ms each, about 10
    // seconds in all.
    for (int i = 0; i < 20 && !answered; ++i) {
      const std::string uid = Publish("cmd.app.get_state", "null", nullptr);
      answered = recorder_.WaitFor(
          [&](const std::vector<sim::Recorded>& all) {
            for (const auto& m : all) {
              // Looks for the uid of the current attempt on the reply topic, so leftover messages
              // from the interrupted command do not count as an answer.
              if (m.topic == kRespTopic && m.payload.find(uid) != std::string::npos) return true;
            }
            return false;
          },
          500ms);
    }
    ASSERT_TRUE(answered);
    recorder_.Clear();
  }
}

}  // namespace
}  // namespace routertest
