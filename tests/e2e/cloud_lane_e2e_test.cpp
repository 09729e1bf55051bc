// The real adax executable while the heater cloud is slow: reads and
// discovery are answered while a cloud call hangs (those of the stored
// heaters wait for a delete before them), cloud-bound commands keep their
// order behind it, a change is in force for the command right after
// it, a full cloud lane drops with a line, and a login of hundreds of
// heaters reports every value once.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

constexpr char kDiscoveryCmd[] = "pt:j1/mt:cmd/rt:discovery";
constexpr char kDiscoveryEvt[] = "pt:j1/mt:evt/rt:discovery";

const json kToken{{"access_token", kUserToken}, {"token_type", "bearer"}, {"expires_in", 3600},
                  {"refresh_token", "r"}, {"scope", nullptr}};

// Position of the first recorded message matching, or npos.
std::size_t IndexOf(const std::vector<sim::Recorded>& all, const std::string& topic, const std::string& type,
                    const std::string& corid = "", bool last = false) {
  std::size_t found = std::string::npos;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].topic != topic) continue;
    auto j = json::parse(all[i].payload, nullptr, false);
    if (j.is_discarded() || j.value("type", "") != type) continue;
    if (!corid.empty() && j.value("corid", "") != corid) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

class HubCloudLane : public Hub {
 protected:
  // A logged-in adapter whose first poll is over.
  void StartLoggedIn() {
    StoreUser(kUser);
    StartAdapter();
    ASSERT_TRUE(WaitForLog("<poller> starting poller. tick interval: ["));
    Settle();
    recorder_->Clear();
  }
};

// Which cloud call is held, and the command that makes it.
struct HeldCase {
  const char* name;
  sim::HeaterEndpoint endpoint;
  std::string topic;
  std::string service;
  std::string type;
  std::string val_t;
  json val;
  std::string done_topic;  // where the command's last message goes
  std::string done_type;
  bool includes;  // the command sends inclusion reports
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HubCloudLaneHeld : public HubCloudLane, public ::testing::WithParamInterface<HeldCase> {};

// While the held call hangs, the reads of the app states, the manifest and
// the settings and a discovery request are answered; a delete of heater 4002
// sent meanwhile waits behind the held command and runs after its last
// message (and after its inclusion reports), and every read of the stored
// heaters sent after the delete waits for it: the inclusion report asked
// for 4002 comes after its exclusion report, never before.
TEST_P(HubCloudLaneHeld, ReadsAndDiscoveryAreAnsweredWhileACloudCallHangs) {
  const HeldCase& c = GetParam();
  StartLoggedIn();
  cloud_->ClearRequests();
  cloud_->HoldEndpoint(c.endpoint, 1);
  const std::string held = Send(c.topic, c.service, c.type, c.val_t, c.val);
  ASSERT_TRUE(cloud_->WaitForRequests(c.endpoint, 1, 20s));
  const std::string deleted = SendApp("cmd.thing.delete", "str_map", json{{"address", "4002"}});

  struct Read {
    std::string topic;
    std::string service;
    std::string type;
    std::string val_t;
    json val;
    std::string answer_topic;
    std::string answer_type;
    bool waits;  // reads the stored heaters: waits for the delete
  };
  const Read reads[] = {
      {kAdapterCmd, "adax", "cmd.thing.get_inclusion_report", "string", "4002", kAdapterEvt,
       "evt.thing.inclusion_report", true},
      {DeviceTopic("cmd", "sensor_temp", "4001"), "sensor_temp", "cmd.sensor.get_report", "null", nullptr,
       DeviceTopic("evt", "sensor_temp", "4001"), "evt.sensor.report", true},
      {DeviceTopic("cmd", "meter_elec", "4002"), "meter_elec", "cmd.meter.get_report", "null", nullptr,
       DeviceTopic("evt", "meter_elec", "4002"), "evt.meter.report", true},
      // Not 4003: the held target's report goes there.
      {DeviceTopic("cmd", "thermostat", "4001"), "thermostat", "cmd.setpoint.get_report", "null", nullptr,
       DeviceTopic("evt", "thermostat", "4001"), "evt.setpoint.report", true},
      {kAdapterCmd, "adax", "cmd.app.get_state", "null", nullptr, kReplyTopic, "evt.app.state_report", false},
      {kAdapterCmd, "adax", "cmd.app.get_manifest", "string", "manifest_state", kReplyTopic,
       "evt.app.manifest_report", false},
      {kAdapterCmd, "adax", "cmd.config.get_extended_report", "null", nullptr, kReplyTopic,
       "evt.config.extended_report", false},
      {DeviceTopic("cmd", "thermostat", "4001"), "thermostat", "cmd.mode.get_report", "null", nullptr,
       DeviceTopic("evt", "thermostat", "4001"), "evt.mode.report", false},
  };
  // The heater cloud's own messages of the held command on the answer topics.
  const std::size_t held_inclusions = c.includes ? 3 : 0;
  std::vector<std::string> uids;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.type);
    uids.push_back(Send(r.topic, r.service, r.type, r.val_t, r.val));
    if (r.waits) continue;
    EXPECT_TRUE(recorder_->WaitFor(
        [&](const std::vector<sim::Recorded>& all) {
          return IndexOf(all, r.answer_topic, r.answer_type, uids.back()) != std::string::npos;
        },
        20s));
  }
  Send(kDiscoveryCmd, "system", "cmd.discovery.request", "null", nullptr, false);
  auto discovery = WaitFor(kDiscoveryEvt, "evt.discovery.report");
  ASSERT_FALSE(discovery.empty());
  EXPECT_EQ(discovery[0]["val"]["resource_name"], "adax");

  // The delete was taken before the reads, and the reads of the heaters
  // before those answered: they all still wait behind the held command.
  EXPECT_TRUE(Received(kAdapterEvt, "evt.thing.exclusion_report").empty());
  EXPECT_TRUE(Received(kAdapterEvt, "evt.thing.inclusion_report").empty());
  for (const auto& r : reads) {
    if (r.waits) {
      EXPECT_TRUE(Received(r.answer_topic, r.answer_type).empty()) << r.type;
    }
  }
  EXPECT_EQ(adax_->Stderr().find("Channel is not read"), std::string::npos);

  cloud_->Release(c.endpoint);
  Settle();
  const auto all = recorder_->Messages();
  const std::size_t done = IndexOf(all, c.done_topic, c.done_type, c.done_type == "evt.setpoint.report" ? "" : held,
                                   true);
  const std::size_t excluded = IndexOf(all, kAdapterEvt, "evt.thing.exclusion_report", deleted);
  ASSERT_NE(done, std::string::npos) << "the held command did not complete";
  ASSERT_NE(excluded, std::string::npos) << "the delete did not run";
  EXPECT_LT(done, excluded);
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    if (!reads[i].waits) continue;
    SCOPED_TRACE(reads[i].type);
    // An inclusion report carries no "corid": the one asked for is the last.
    const bool inclusion = reads[i].answer_type == "evt.thing.inclusion_report";
    const std::size_t answered = IndexOf(all, reads[i].answer_topic, reads[i].answer_type,
                                         inclusion ? "" : uids[i], inclusion);
    ASSERT_NE(answered, std::string::npos) << "not answered";
    EXPECT_LT(excluded, answered);
  }
  EXPECT_EQ(Received(kAdapterEvt, "evt.thing.inclusion_report").size(), held_inclusions + 1);
  if (c.includes) {
    // The held command's inclusion reports come before the delete.
    std::size_t inclusions_before = 0;
    for (std::size_t i = 0; i < excluded; ++i) {
      if (all[i].topic == kAdapterEvt && all[i].payload.find("evt.thing.inclusion_report") != std::string::npos) {
        ++inclusions_before;
      }
    }
    EXPECT_EQ(inclusions_before, held_inclusions);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HubCloudLaneHeld,
    ::testing::Values(
        HeldCase{"control", sim::HeaterEndpoint::kControl, DeviceTopic("cmd", "thermostat", "4003"), "thermostat",
                 "cmd.setpoint.set", "str_map", json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}},
                 DeviceTopic("evt", "thermostat", "4003"), "evt.setpoint.report", false},
        HeldCase{"sync_state", sim::HeaterEndpoint::kState, kAdapterCmd, "adax", "cmd.system.sync", "null", nullptr,
                 kReplyTopic, "evt.app.config_action_report", true},
        HeldCase{"login_users", sim::HeaterEndpoint::kUsers, kAdapterCmd, "adax", "cmd.auth.set_tokens", "object",
                 kToken, kReplyTopic, "evt.auth.status_report", true}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// A login held at the heater cloud, then a logout: the logout runs after the
// login whole, so its effects are the last ones.
TEST_F(HubCloudLane, ALogoutAfterAHeldLoginHasTheLastWord) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  cloud_->HoldEndpoint(sim::HeaterEndpoint::kUsers, 1);
  const std::string login = SendApp("cmd.auth.set_tokens", "object", kToken);
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kUsers, 1, 20s));
  const std::string logout = SendApp("cmd.auth.logout", "null", nullptr);
  cloud_->Release(sim::HeaterEndpoint::kUsers);
  ASSERT_TRUE(ReplyTo(logout, "evt.pd7.response").has_value());
  Settle();

  const auto all = recorder_->Messages();
  const std::size_t authenticated = IndexOf(all, kReplyTopic, "evt.auth.status_report", login);
  const std::size_t last_inclusion = IndexOf(all, kAdapterEvt, "evt.thing.inclusion_report", "", true);
  const std::size_t first_exclusion = IndexOf(all, kAdapterEvt, "evt.thing.exclusion_report", logout);
  const std::size_t answered = IndexOf(all, kReplyTopic, "evt.pd7.response", logout);
  ASSERT_NE(authenticated, std::string::npos);
  ASSERT_NE(first_exclusion, std::string::npos);
  EXPECT_LT(authenticated, answered);
  EXPECT_LT(last_inclusion, first_exclusion);
  EXPECT_EQ(Received(kAdapterEvt, "evt.thing.exclusion_report").size(), 3u + 1u);  // and the marker's

  auto state = ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["val"]["app"], "NOT_CONFIGURED");
  EXPECT_EQ((*state)["val"]["auth"], "NOT_AUTHENTICATED");
  EXPECT_EQ(StoredConfig()["user"], -1);
}

// A change is in force for the command right after it, sent at once behind
// it, with the heater cloud idle or while a new target's call hangs: a log
// level set to "error" keeps the next command's info line out of the log, a
// poll interval set is what the settings report asked next shows. Both are
// answered before the held call returns, and the held target lands after.
class HubChangeOrder : public HubCloudLane, public ::testing::WithParamInterface<bool> {};

TEST_P(HubChangeOrder, AChangeIsInForceForTheCommandRightAfterIt) {
  const bool held = GetParam();
  StartLoggedIn();
  const std::string thermostat = DeviceTopic("evt", "thermostat", "4003");
  if (held) {
    cloud_->HoldEndpoint(sim::HeaterEndpoint::kControl, 1);
    Send(DeviceTopic("cmd", "thermostat", "4003"), "thermostat", "cmd.setpoint.set", "str_map",
         json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}});
    ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kControl, 1, 20s));
  }

  const std::string set = SendApp("cmd.config.extended_set", "object", json{{"poll_time_min", "10"}});
  const std::string asked = SendApp("cmd.config.get_extended_report", "null", nullptr);
  SendApp("cmd.log.set_level", "string", "error", false);
  Send(DeviceTopic("cmd", "sensor_temp", "778"), "sensor_temp", "cmd.sensor.get_report", "null", nullptr);

  auto report = ReplyTo(asked, "evt.config.extended_report");
  ASSERT_TRUE(report.has_value()) << "the settings report was not answered";
  EXPECT_EQ((*report)["val"]["poll_time_min"], "10");
  EXPECT_TRUE(ReplyTo(set, "evt.app.config_report").has_value());
  // The report request was handled (its error line is there) at error level.
  ASSERT_TRUE(WaitForLog("<QUIBRouter> device ID not found: 778"));
  EXPECT_EQ(adax_->Stderr().find("sending evt sensor_temp for device ID: [778]"), std::string::npos);

  if (held) {
    EXPECT_TRUE(Received(thermostat, "evt.setpoint.report").empty()) << "the held call returned early";
    cloud_->Release(sim::HeaterEndpoint::kControl);
    EXPECT_EQ(WaitFor(thermostat, "evt.setpoint.report").size(), 1u);
  }
  Settle();
  const json stored = StoredConfig();
  EXPECT_EQ(stored["poll_time_min"], "10");
  EXPECT_EQ(stored["log_level"], "error");
}

INSTANTIATE_TEST_SUITE_P(Cloud, HubChangeOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WhileATargetHangs" : "Idle");
                         });

// More cloud-bound commands than the lane holds while a call hangs: the one
// over the bound is dropped with a line naming it, reads are still answered,
// and the rest run once the call returns.
TEST_F(HubCloudLane, AFullCloudLaneDropsWithALineAndReadsGoOn) {
  StartLoggedIn();
  cloud_->ClearRequests();
  cloud_->HoldEndpoint(sim::HeaterEndpoint::kControl, 1);
  const json target{{"type", "heat"}, {"temp", "21"}, {"unit", "C"}};
  Send(DeviceTopic("cmd", "thermostat", "4003"), "thermostat", "cmd.setpoint.set", "str_map", target);
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kControl, 1, 20s));
  constexpr std::size_t kLane = 32;
  for (std::size_t i = 0; i < kLane + 1; ++i) {
    Send(DeviceTopic("cmd", "thermostat", "4001"), "thermostat", "cmd.setpoint.set", "str_map", target);
  }
  ASSERT_TRUE(ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report").has_value());
  const std::string line = "<QUIBRouter> cloud lane full, command cmd.setpoint.set dropped; 32 commands waiting";
  ASSERT_TRUE(WaitForLog(line));

  cloud_->Release(sim::HeaterEndpoint::kControl);
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kControl, 1 + kLane, 20s));
  Settle();
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kControl), 1 + kLane);
  EXPECT_EQ(Occurrences(adax_->Stderr(), "<QUIBRouter> cloud lane full"), 1u);
  EXPECT_EQ(Received(DeviceTopic("evt", "thermostat", "4001"), "evt.setpoint.report").size(), kLane);
}

// A login of a few hundred heaters: every value is reported exactly once, and
// the poller's first poll makes one configuration and one state call beside
// the login's own.
TEST_F(HubCloudLane, ALoginWithHundredsOfHeatersReportsEveryValueOnce) {
  constexpr int kRooms = 100;
  constexpr int kPerRoom = 3;
  sim::HeaterScenario scenario;
  sim::ScenarioUser user{kUser, "active", {}};
  sim::ScenarioHome home{2001, "Home", {}};
  for (int r = 0; r < kRooms; ++r) {
    sim::ScenarioRoom room{3000 + r, "Room " + std::to_string(r), 1800 + r, 2000 + r, true, {}};
    for (int h = 0; h < kPerRoom; ++h) {
      const int id = 10000 + r * kPerRoom + h;
      room.heaters.push_back({id, "Heater " + std::to_string(id), "heater", 1000, 100 * id});
    }
    home.rooms.push_back(std::move(room));
  }
  user.homes.push_back(std::move(home));
  scenario.users.push_back(std::move(user));
  cloud_->SetScenario(scenario);

  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  Login();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  Settle();

  const auto all = recorder_->Messages();
  std::map<std::string, std::size_t> reports;
  for (const auto& m : all) {
    if (m.topic.find("pt:j1/mt:evt/rt:dev/rn:adax/ad:1/") == 0) ++reports[m.topic];
  }
  EXPECT_EQ(Received(kAdapterEvt, "evt.thing.inclusion_report").size(), std::size_t{kRooms * kPerRoom});
  EXPECT_EQ(reports.size(), std::size_t{kRooms * kPerRoom * 3});
  std::size_t twice = 0;
  for (const auto& [topic, n] : reports) twice += n != 1;
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kUsers), 1u);
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kConfiguration), 2u);
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kState), 2u);
}

// SIGTERM while a control call hangs and a login waits behind it: the stop
// closes the cloud lane before it cancels the call, so the queued login is
// dropped and counted, never run with its calls cancelled (which would tell
// the hub "not authenticated").
TEST_F(HubCloudLane, AStopDropsWhatWaitsOnTheCloudLaneInsteadOfRunningIt) {
  StartLoggedIn();
  cloud_->HoldEndpoint(sim::HeaterEndpoint::kControl, 1);
  Send(DeviceTopic("cmd", "thermostat", "4003"), "thermostat", "cmd.setpoint.set", "str_map",
       json{{"type", "heat"}, {"temp", "21"}, {"unit", "C"}});
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kControl, 1, 20s));
  const std::string login = SendApp("cmd.auth.set_tokens", "object", kToken);
  // Reads are taken in arrival order: once this one is answered, the login
  // waits on the lane.
  ASSERT_TRUE(ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report").has_value());

  EXPECT_EQ(adax_->Stop(), 0);
  cloud_->Release(sim::HeaterEndpoint::kControl);
  EXPECT_NE(adax_->Stderr().find("<QUIBRouter> stopping: 1 queued cloud commands dropped"), std::string::npos);
  // Everything the adapter published reached the broker before it left; a
  // marker published now arrives after all of it.
  recorder_->Publish("test/marker", "end");
  ASSERT_TRUE(recorder_->WaitForCount("test/marker", 1, 20s));
  EXPECT_EQ(IndexOf(recorder_->Messages(), kReplyTopic, "evt.auth.status_report", login), std::string::npos);
}

}  // namespace
}  // namespace e2e
