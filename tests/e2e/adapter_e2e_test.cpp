// The real adax executable against a simulated hub: start-up, the app
// protocol, login, device services, logout and a broker restart.

#include "adapter/session_handler.hpp"
#include "e2e/harness.hpp"

namespace e2e {
namespace {

TEST_F(Hub, StartsUnconfiguredWithoutStoredUserAndWaits) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  EXPECT_EQ(bridge_->Answered(), 1u);

  auto uid = SendApp("cmd.app.get_state", "null", nullptr);
  auto reply = ReplyTo(uid, "evt.app.state_report");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["val"], (json{{"app", "NOT_CONFIGURED"}, {"connection", "DISCONNECTED"},
                                   {"config", "NOT_CONFIGURED"}, {"auth", "NOT_AUTHENTICATED"},
                                   {"last_error_text", ""}, {"last_error_code", ""}}));
  EXPECT_EQ((*reply)["serv"], "adax");
  // Not running: the main task waits for a login and nothing is polled.
  EXPECT_EQ(adax_->Stderr().find("<main> initialising adapter state"), std::string::npos);
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kState), 0u);
}

// With the broker and the cloud bridge up, the adapter asks for the hub token
// and then answers a state request sent from the moment it starts (a request
// every few milliseconds: those made before it listens reach nobody).
TEST_F(Hub, AsksForTheHubTokenThenAnswersTheFirstStateRequestsFromTheStart) {
  const std::string token_request = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
  const std::string token_answer = "pt:j1/mt:rsp/rt:app/rn:adax/ad:1";
  StartAdapter();
  // A new request on every look; an answer to any of them counts, however
  // long it took.
  std::vector<std::string> sent;
  std::optional<json> reply;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        sent.push_back(SendApp("cmd.app.get_state", "null", nullptr));
        for (const auto& j : Received(kReplyTopic, "evt.app.state_report")) {
          if (std::find(sent.begin(), sent.end(), j.value("corid", "")) != sent.end()) reply = j;
        }
        return reply.has_value();
      },
      test_support::kEventuallyTimeout, 20ms))
      << "no state request was answered";
  // Answered while the start still runs, or once it waits for a login.
  const std::string app = (*reply)["val"].value("app", "");
  EXPECT_TRUE(app == "STARTING" || app == "NOT_CONFIGURED") << app;
  EXPECT_EQ((*reply)["serv"], "adax");

  // In arrival order: the token request, the bridge's answer, then the first
  // state report.
  const auto all = recorder_->Messages();
  auto first = [&](const std::string& topic, const std::string& type) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].topic == topic && !Select({all[i]}, topic, type).empty()) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  const auto asked = first(token_request, "cmd.clbridge.get_auth_token");
  const auto answered = first(token_answer, "evt.clbridge.auth_token_report");
  const auto reported = first(kReplyTopic, "evt.app.state_report");
  ASSERT_GE(asked, 0) << "no hub token request";
  EXPECT_LT(asked, answered);
  EXPECT_LT(answered, reported);
  EXPECT_EQ(bridge_->Answered(), 1u);
}

TEST_F(Hub, StartsRunningWithStoredUserAndPolls) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
  // The first poll reports every value: three heaters, temperature, setpoint and meter each.
  auto temps = WaitFor(DeviceTopic("evt", "sensor_temp", "4001"), "evt.sensor.report");
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0]["val"], 21.5);
  EXPECT_EQ(temps[0]["serv"], "sensor_temp");
  auto meters = WaitFor(DeviceTopic("evt", "meter_elec", "4002"), "evt.meter.report");
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ(meters[0]["val"], 2.5);
  // The hub token goes with every partner call.
  auto state_requests = cloud_->RequestsTo(sim::HeaterEndpoint::kState);
  ASSERT_FALSE(state_requests.empty());
  EXPECT_EQ(state_requests[0].Header("Authorization").value_or(""), "Bearer hub-token");
}

TEST_F(Hub, LoginAnnouncesHeatersReportsEveryValueAndPersistsTheUser) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  Login();

  auto inclusions = WaitFor(kAdapterEvt, "evt.thing.inclusion_report", 3);
  ASSERT_EQ(inclusions.size(), 3u);
  std::vector<std::string> addresses;
  for (const auto& j : inclusions) addresses.push_back(j["val"]["address"]);
  EXPECT_EQ(addresses, (std::vector<std::string>{"4001", "4002", "4003"}));
  EXPECT_EQ(inclusions[0]["val"]["product_name"], "Living room window");
  EXPECT_EQ(inclusions[0]["corid"], "");

  // Every value is reported once after the login: its first report pass,
  // then the poller's first poll, which finds nothing changed.
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  Settle();
  for (const char* id : {"4001", "4002", "4003"}) {
    for (const auto& [service, type] : {std::pair{"sensor_temp", "evt.sensor.report"},
                                        std::pair{"thermostat", "evt.setpoint.report"},
                                        std::pair{"meter_elec", "evt.meter.report"}}) {
      auto reports = WaitFor(DeviceTopic("evt", service, id), type);
      EXPECT_EQ(reports.size(), 1u) << id << " " << service;
    }
  }
  auto setpoint = Received(DeviceTopic("evt", "thermostat", "4003"), "evt.setpoint.report");
  EXPECT_EQ(setpoint.at(0)["val"], (json{{"temp", "18.000000"}, {"type", "heat"}, {"unit", "C"}}));

  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  EXPECT_EQ(StoredConfig()["user"], kUser);

  auto uid = SendApp("cmd.app.get_state", "null", nullptr);
  auto reply = ReplyTo(uid, "evt.app.state_report");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["val"]["app"], "RUNNING");
  EXPECT_EQ((*reply)["val"]["auth"], "AUTHENTICATED");
}

// Every app command of the dispatch table through the real process, once with
// "resp_to" and once without: replies go to the request's topic, or to the
// adapter's event topic where the reply rule falls back; sync and logout answer
// only a request that names its reply topic.
// ThreadSanitizer's runtime keeps a thread of its own in each process it is
// built into (the adapter of a TSan build too).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerThreads = 1;
#else
constexpr std::size_t kSanitizerThreads = 0;
#endif

// The names of the adapter's threads (/proc/PID/task/*/comm), one per thread.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = test_support::read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Logged in, first poll done, nothing to do: main, the MQTT library's two,
// the transport's delivery thread, the cloud lane, the poller's ticker and
// the signal thread. Threads of passing work (a name resolution) end by
// themselves, so the count is waited for. Behind an emulator or in a
// sanitizer build the process also holds their own threads.
TEST_F(Hub, RunsAtMostSevenThreadsWhenLoggedInAndIdle) {
  const std::size_t most = 7 + (sim::RunsUnderEmulator() ? 1 : 0) + kSanitizerThreads;
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  Login();
  ASSERT_TRUE(WaitForLog("<poller> starting poller"));
  Settle();
  std::vector<std::string> names;
  const bool lean = test_support::eventually([&] {
    names = ThreadNames(adax_->Pid());
    return !names.empty() && names.size() <= most;
  });
  std::string listed;
  for (const auto& n : names) listed += " [" + n + "]";
  EXPECT_TRUE(lean) << names.size() << " threads:" << listed;
}

TEST_F(Hub, EveryAppCommandIsHandledWithAndWithoutReplyTopic) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  Login();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));

  struct Expect {
    std::string topic;
    std::string type;
    std::size_t count;
  };
  struct Row {
    std::string type;
    std::string val_t;
    json val;
    std::vector<Expect> with_reply;     // messages on the reply and event topics, with "resp_to"
    std::vector<Expect> without_reply;  // the same without "resp_to"
    std::string log_without;            // a log line the request without "resp_to" leaves, "" for none
  };
  const json token{{"access_token", kUserToken}, {"token_type", "bearer"}, {"expires_in", 3600},
                   {"refresh_token", "r"}, {"scope", nullptr}};
  const auto reply = [](const std::string& type) { return Expect{kReplyTopic, type, 1}; };
  const auto event = [](const std::string& type, std::size_t n = 1) { return Expect{kAdapterEvt, type, n}; };
  const std::vector<Row> rows = {
      {"cmd.app.get_state", "null", nullptr, {reply("evt.app.state_report")}, {event("evt.app.state_report")}, ""},
      {"cmd.app.get_manifest", "string", "manifest_state", {reply("evt.app.manifest_report")},
       {event("evt.app.manifest_report")}, ""},
      {"cmd.config.extended_set", "object", {{"poll_time_min", "10"}}, {reply("evt.app.config_report")},
       {event("evt.app.config_report")}, ""},
      {"cmd.config.get_extended_report", "null", nullptr, {reply("evt.config.extended_report")},
       {event("evt.config.extended_report")}, ""},
      {"cmd.log.set_level", "string", "info", {}, {}, ""},
      {"cmd.thing.get_inclusion_report", "string", "4002", {event("evt.thing.inclusion_report")},
       {event("evt.thing.inclusion_report")}, ""},
      {"cmd.thing.delete", "str_map", {{"address", "4002"}}, {event("evt.thing.exclusion_report")},
       {event("evt.thing.exclusion_report")}, ""},
      {"cmd.app.uninstall", "null", nullptr, {event("evt.thing.exclusion_report", 3)},
       {event("evt.thing.exclusion_report", 3)}, ""},
      {"cmd.system.sync", "null", nullptr,
       {reply("evt.app.config_action_report"), event("evt.thing.inclusion_report", 3)},
       {event("evt.thing.inclusion_report", 3)}, "<QUIBRouter> responding to MQTT request"},
      {"cmd.auth.set_tokens", "object", token,
       {reply("evt.auth.status_report"), event("evt.thing.inclusion_report", 3)},
       {event("evt.auth.status_report"), event("evt.thing.inclusion_report", 3)}, ""},
      {"cmd.app.factory_reset", "null", nullptr, {reply("evt.app.config_action_report")},
       {event("evt.app.config_action_report")}, ""},
      {"cmd.system.reconnect", "null", nullptr, {reply("evt.app.config_action_report")},
       {event("evt.app.config_action_report")}, ""},
      // After the first logout no devices are stored, so the second withdraws none.
      {"cmd.auth.logout", "null", nullptr, {reply("evt.pd7.response"), event("evt.thing.exclusion_report", 3)},
       {}, "Could not respond to wanted request"},
  };

  const auto on_our_topics = [](const std::vector<sim::Recorded>& all) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& r : all) {
      if (r.topic != kReplyTopic && r.topic != kAdapterEvt) continue;
      out.emplace_back(r.topic, json::parse(r.payload, nullptr, false));
    }
    return out;
  };
  const auto count = [](const std::vector<std::pair<std::string, json>>& msgs, const Expect& e) {
    std::size_t n = 0;
    for (const auto& [topic, j] : msgs) n += topic == e.topic && j.is_object() && j.value("type", "") == e.type;
    return n;
  };

  for (const auto& row : rows) {
    for (const bool with_resp_to : {true, false}) {
      SCOPED_TRACE(row.type + (with_resp_to ? " with resp_to" : " without resp_to"));
      recorder_->Clear();
      const auto& expected = with_resp_to ? row.with_reply : row.without_reply;
      const std::string uid = Send(kAdapterCmd, "adax", row.type, row.val_t, row.val, with_resp_to);
      recorder_->WaitFor(
          [&](const std::vector<sim::Recorded>& all) {
            auto msgs = on_our_topics(all);
            for (const auto& e : expected) {
              if (count(msgs, e) < e.count) return false;
            }
            return true;
          },
          20s);
      if (!with_resp_to && !row.log_without.empty()) {
        EXPECT_TRUE(WaitForLog(row.log_without, 20s));
      }
      // The marker: once it has passed both lanes, everything this command
      // sends is there.
      const std::string marker = Settle();

      auto msgs = on_our_topics(recorder_->Messages());
      std::erase_if(msgs, [&](const auto& m) { return m.second.is_object() && m.second.value("corid", "") == marker; });
      std::size_t total = 0;
      for (const auto& e : expected) {
        EXPECT_EQ(count(msgs, e), e.count) << e.topic << " " << e.type;
        total += e.count;
      }
      EXPECT_EQ(msgs.size(), total) << "unexpected messages";
      for (const auto& [topic, j] : msgs) {
        ASSERT_TRUE(j.is_object()) << topic;
        // Replies and exclusion reports carry the request's uid; inclusion reports are plain events.
        if (j.value("type", "") != "evt.thing.inclusion_report") {
          EXPECT_EQ(j.value("corid", ""), uid) << topic;
        }
      }
    }
  }

  // The log level stays as set; the logout forgot the user (and put the poll interval back).
  auto stored = StoredConfig();
  EXPECT_EQ(stored["log_level"], "info");
  EXPECT_EQ(stored["poll_time_min"], "5");
  EXPECT_EQ(stored["user"], -1);
  EXPECT_TRUE(adax_->Running());
}

TEST_F(Hub, DeviceServicesAnswerFromTheStoredStateAndForwardTargets) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
  ASSERT_TRUE(WaitFor(DeviceTopic("evt", "meter_elec", "4003"), "evt.meter.report").size() == 1u);
  recorder_->Clear();

  auto uid = Send(DeviceTopic("cmd", "sensor_temp", "4001"), "sensor_temp", "cmd.sensor.get_report", "null", nullptr);
  auto temps = WaitFor(DeviceTopic("evt", "sensor_temp", "4001"), "evt.sensor.report");
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0]["serv"], "sensor");
  EXPECT_EQ(temps[0]["val"], 21.5);
  EXPECT_EQ(temps[0]["corid"], uid);

  Send(DeviceTopic("cmd", "thermostat", "4003"), "thermostat", "cmd.setpoint.set", "str_map",
       json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}});
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kControl, 1, 20s));
  auto control = cloud_->RequestsTo(sim::HeaterEndpoint::kControl).at(0);
  EXPECT_EQ(control.body,
            R"({"users":[{"id":1001,"homes":[{"id":2001,"rooms":[{"id":3002,"targetTemperature":2350}]}]}]})");
  auto setpoints = WaitFor(DeviceTopic("evt", "thermostat", "4003"), "evt.setpoint.report");
  ASSERT_EQ(setpoints.size(), 1u);
  EXPECT_EQ(setpoints[0]["val"]["temp"], "23.500000");
  EXPECT_EQ(setpoints[0]["corid"], "");

  // An unknown device gets no answer, and the adapter goes on.
  Send(DeviceTopic("cmd", "sensor_temp", "999"), "sensor_temp", "cmd.sensor.get_report", "null", nullptr);
  ASSERT_TRUE(WaitForLog("<QUIBRouter> device ID not found: 999"));
  EXPECT_TRUE(Received(DeviceTopic("evt", "sensor_temp", "999"), "evt.sensor.report").empty());
}

TEST_F(Hub, LogoutWithdrawsHeatersRepliesAndForgetsTheUser) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  // A sync stores the configuration that the logout walks.
  auto sync_uid = SendApp("cmd.system.sync", "null", nullptr);
  auto sync = ReplyTo(sync_uid, "evt.app.config_action_report");
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ((*sync)["val"]["op_status"], "ok");
  ASSERT_TRUE(WaitForLog("<QUIBRouter> devices synced"));
  // The fetched configuration is stored in the background.
  ASSERT_TRUE(test_support::eventually([&] { return StoredConfig()["configuration"]["users"].is_array(); }));

  auto uid = SendApp("cmd.auth.logout", "null", nullptr);
  auto exclusions = WaitFor(kAdapterEvt, "evt.thing.exclusion_report", 3);
  ASSERT_EQ(exclusions.size(), 3u);
  EXPECT_EQ(exclusions[0]["val"], (json{{"address", "4001"}}));
  EXPECT_EQ(exclusions[0]["corid"], uid);
  auto reply = ReplyTo(uid, "evt.pd7.response");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["serv"], "tessaran");
  EXPECT_EQ((*reply)["val"], (json{{"errors", nullptr}, {"success", true}}));

  ASSERT_TRUE(test_support::eventually([&] { return StoredConfig().value("user", 0) == -1; }));
  auto stored = StoredConfig();
  EXPECT_EQ(stored["poll_time_min"], "5");
  EXPECT_TRUE(stored["configuration"]["users"].is_null());
  EXPECT_TRUE(stored["state"]["users"].is_null());
}

TEST_F(Hub, AnswersAgainAfterTheBrokerRestartsAndSurvivesBadInput) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));

  // Bad input: not JSON, wrong value kinds, unknown services and types.
  recorder_->Publish(kAdapterCmd, "not json at all");
  SendApp("cmd.app.get_manifest", "int", 5);
  SendApp("cmd.log.set_level", "bool", true);
  Send(kAdapterCmd, "Adax", "cmd.app.get_state", "null", nullptr);
  SendApp("cmd.app.ping", "null", nullptr);
  Send(DeviceTopic("cmd", "thermostat", "x"), "thermostat", "cmd.setpoint.set", "string", "hot");

  broker_->Stop();
  ASSERT_TRUE(WaitForLog("<MqttAd> Connection lost with MQTT broker"));
  broker_->Restart();
  ASSERT_TRUE(recorder_->WaitConnected(20s));

  std::optional<json> reply;
  for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
    auto uid = SendApp("cmd.app.get_state", "null", nullptr);
    reply = ReplyTo(uid, "evt.app.state_report", 1500ms);
  }
  ASSERT_TRUE(reply.has_value()) << "no answer after the broker restarted";
  // Answered while the start still runs, or once it waits for a login.
  const std::string app = (*reply)["val"].value("app", "");
  EXPECT_TRUE(app == "STARTING" || app == "NOT_CONFIGURED") << app;
  EXPECT_EQ((*reply)["serv"], "adax");
  EXPECT_TRUE(adax_->Running());
}

TEST_F(Hub, TheManifestsLoginAddressesFollowTheEnvironmentOfTheHubInformation) {
  write_file(dir_ / "hub.json", R"({"hub_id":"h1","environment":"beta"})");
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));

  auto uid = SendApp("cmd.app.get_manifest", "string", "manifest_state");
  auto reply = ReplyTo(uid, "evt.app.manifest_report");
  ASSERT_TRUE(reply.has_value());
  const json& auth = (*reply)["val"]["auth"];
  EXPECT_EQ(auth["redirect_url"], adapter::StaticWebBaseURL("beta") + "/playground_oauth_callback");
  EXPECT_EQ(auth["client_id"], "velmora-api-test");
}

TEST_F(Hub, EndsWithTheConfigurationStatusWhenTheConfigurationCannotBeRead) {
  write_file(dir_ / "defaults/config.json", "{ not json");
  StartAdapter();
  auto status = adax_->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 78);
  EXPECT_NE(adax_->Stderr().find("<main> loading adapter configuration"), std::string::npos);
}

TEST_F(Hub, EndsWithStatusOneWhenTheHubInformationIsMissing) {
  std::filesystem::remove(dir_ / "hub.json");
  StartAdapter();
  auto status = adax_->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(adax_->Stderr().find("<main> could not load hub info"), std::string::npos);
}

}  // namespace
}  // namespace e2e
