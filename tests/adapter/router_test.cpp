// The router on a real broker: the dispatch table with and without a reply
// topic, the app commands (states, manifest, poll interval, log level, factory
// reset, reconnect), and bad input that must never stop the router.

#include "adapter/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "router_fixture.hpp"

namespace routertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A published message cut down to topic and type, so that what a command sent compares as one
// ordered list: a missing, extra or swapped message fails the same check.
struct Event {
  std::string topic;
  std::string type;
  bool operator==(const Event&) const = default;
  // gtest prints through this when two lists differ; without it a failure would show the raw bytes
  // of the struct.
  friend std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.topic << " " << e.type; }
};

// Runs the whole table twice, with and without "resp_to", and works out the expected messages from
// the row alone. The rows share one router, so what a command changes is still there for the rows
// after it; the logout closes each round.
TEST_F(RouterTest, EveryCommandOfTheTableIsAnsweredByTheReplyRule) {
  struct Row {
    const char* type;
    const char* val_t;
    Json val;
    const char* reply;     // reply type, "" for none
    bool fallback;         // the reply goes to the event topic when there is no "resp_to"
    const char* event;     // an event the command publishes on the event topic, "" for none
  };
  const std::vector<Row> rows = {
      {"cmd.app.get_state", "null", nullptr, "evt.app.state_report", true, ""},
      {"cmd.app.get_manifest", "string", "manifest_state", "evt.app.manifest_report", true, ""},
      {"cmd.config.extended_set", "object", {{"poll_time_min", "10"}}, "evt.app.config_report", true, ""},
      {"cmd.config.get_extended_report", "null", nullptr, "evt.config.extended_report", true, ""},
      {"cmd.log.set_level", "string", "info", "", false, ""},
      {"cmd.app.factory_reset", "null", nullptr, "evt.app.config_action_report", true, ""},
      {"cmd.system.reconnect", "null", nullptr, "evt.app.config_action_report", true, ""},
      {"cmd.app.uninstall", "null", nullptr, "", false, ""},
      {"cmd.auth.set_tokens", "object", {{"access_token", " "}}, "evt.auth.status_report", true, ""},
      {"cmd.system.sync", "null", nullptr, "evt.app.config_action_report", false, ""},
      {"cmd.thing.get_inclusion_report", "string", "4001", "", false, ""},
      {"cmd.thing.delete", "str_map", {{"address", "999"}}, "", false, "evt.thing.exclusion_report"},
      {"cmd.auth.logout", "null", nullptr, "evt.pd7.response", false, ""},
  };
  for (const bool with_resp_to : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.type) + (with_resp_to ? " with resp_to" : " without resp_to"));
      published_.Clear();
      const std::string uid = Send(row.type, row.val_t, row.val, with_resp_to);
      // Some rows expect no message, and there is no count to wait for then, so the test drains
      // first and looks at what has come.
      Drain();

      std::vector<Event> expected;
      // Worked through: get_state with "resp_to" expects its state report on the reply topic, and
      // without it the same report on the event topic. Sync without "resp_to" expects nothing, as
      // its fallback is false. Delete expects its exclusion report in both rounds. No row has both
      // an event and a reply, so the order of these two is not tested.
      if (*row.event) expected.push_back({kEvtTopic, row.event});
      if (*row.reply && with_resp_to) expected.push_back({kRespTopic, row.reply});
      if (*row.reply && !with_resp_to && row.fallback) expected.push_back({kEvtTopic, row.reply});

      std::vector<Event> seen;
      for (const auto& m : Published()) {
        Json j = Json::parse(m.payload);
        seen.push_back({m.topic, j.value("type", "")});
        // Events must carry the uid of the command as "corid" just as replies do. A missing field
        // reads as "" and fails the comparison instead of throwing.
        EXPECT_EQ(j.value("corid", ""), uid) << m.topic << " " << m.payload;
      }
      EXPECT_EQ(seen, expected);
    }
  }
}

TEST_F(RouterTest, StateReportCarriesTheCurrentStates) {
  // Two states are set and the others left as they start, so the report must mix both kinds. The
  // command has no "resp_to", which is why the answer is awaited on the event topic.
  lifecycle_->SetAppState(lifecycle::kAppRunning);
  lifecycle_->SetAuthState(lifecycle::kAuthAuthenticated);
  Send("cmd.app.get_state", "null", nullptr, false);
  ASSERT_TRUE(WaitFor(kEvtTopic, 1));
  const Json reply = On(kEvtTopic).at(0);
  EXPECT_EQ(reply["serv"], "adax");
  EXPECT_EQ(reply["val_t"], "object");
  EXPECT_EQ(reply["val"], Json::parse(R"({"app":"RUNNING","connection":"NA","config":"NOT_CONFIGURED",
      "auth":"AUTHENTICATED","last_error_text":"","last_error_code":""})"));
}

// ---- manifest ----

Json FindById(const Json& list, const std::string& id) {
  // The first entry with the id is returned as a copy; an entry without an "id" reads as "" and is
  // passed over.
  for (const auto& item : list) {
    if (item.value("id", "") == id) return item;
  }
  // A null result keeps the callers simple: looking up "hidden" in it gives null, which equals
  // neither true nor false, so a missing entry fails the check without a crash.
  return nullptr;
}

TEST_F(RouterTest, ManifestWhileNotReadyShowsOnlyTheLoginBlock) {
  lifecycle_->SetAuthState(lifecycle::kAuthNotAuthenticated);
  // The stored user is there for the "config_state" check below. It does not make the app ready:
  // the login block still shows, because the login state says so.
  ASSERT_TRUE(config_->SetUserID(77).ok());
  Send("cmd.app.get_manifest", "string", "manifest_state");
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  const Json m = On(kRespTopic).at(0)["val"];

  // Both lists arrive as JSON null, not as empty arrays, and the keys themselves stay in the
  // manifest.
  EXPECT_TRUE(m["configs"].is_null());
  EXPECT_TRUE(m["ui_buttons"].is_null());
  // Fatal, because the lines below index the first block.
  ASSERT_EQ(m["ui_blocks"].size(), 1u);
  EXPECT_EQ(m["ui_blocks"][0]["id"], "log_in_message");
  EXPECT_EQ(m["ui_blocks"][0]["hidden"], false);
  EXPECT_EQ(m["app_state"]["auth"], "NOT_AUTHENTICATED");
  EXPECT_EQ(m["app_state"]["app"], "STARTING");
  // The stored configuration, without the broker password.
  EXPECT_EQ(m["config_state"]["user"], 77);
  // Not set by this test, so this is the default interval; it is kept as text, unlike the user ID,
  // which is a number.
  EXPECT_EQ(m["config_state"]["poll_time_min"], "5");
  EXPECT_FALSE(m["config_state"].contains("mqtt_server_password"));
  EXPECT_TRUE(m["config_state"].contains("mqtt_server_uri"));
}

// The configuration record goes into the manifest in its own key order, as in
// the data file, nested records in theirs (not sorted by key).
TEST_F(RouterTest, ManifestConfigStateKeepsTheRecordsKeyOrder) {
  // Fills the "configuration" and "state" records; the nested checks below need at least one user,
  // home, room and device in each.
  StoreScenario();
  Send("cmd.app.get_manifest", "string", "manifest_state");
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  // The raw payload is parsed again here: the default nlohmann object sorts its keys, which would
  // hide the very order under test. ordered_json keeps them as they were written.
  const auto m = nlohmann::ordered_json::parse(published_.PayloadsOn(kRespTopic).at(0))["val"];
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  };
  const nlohmann::ordered_json& shown = m["config_state"];
  // The complete list is compared, so a field added to the record, or one moved, has to be added
  // or moved here too. The broker password is absent from it.
  EXPECT_EQ(keys(shown),
            (std::vector<std::string>{"mqtt_server_uri", "mqtt_server_username", "mqtt_client_id_prefix", "info_file",
                                      "log_file", "log_level", "log_format", "configured_at", "poll_time_min", "user",
                                      "errors", "configuration", "state"}));
  // at() throws on an empty list, so a scenario without users or homes ends the test with a clear
  // error.
  const auto& home = shown["configuration"]["users"].at(0)["homes"].at(0);
  EXPECT_EQ(keys(shown["configuration"]["users"].at(0)), (std::vector<std::string>{"id", "status", "homes"}));
  EXPECT_EQ(keys(home["rooms"].at(0)["devices"].at(0)),
            (std::vector<std::string>{"id", "name", "type", "powerRating"}));
  // The same room as above, now in the live part: "configuration" describes the heaters, "state"
  // holds temperatures and energy use.
  const auto& room = shown["state"]["users"].at(0)["homes"].at(0)["rooms"].at(0);
  EXPECT_EQ(keys(room), (std::vector<std::string>{"id", "heatingEnabled", "targetTemperature", "temperature",
                                                  "devices"}));
  EXPECT_EQ(keys(room["devices"].at(0)["powerUsage"]), (std::vector<std::string>{"timeFrom", "timeTo", "energy"}));
}

TEST_F(RouterTest, ManifestWhenReadyShowsSyncAndPollIntervalAndHidesLogin) {
  // Login, connection and configuration are all put in their good state here; the test above,
  // which leaves the last two alone, gets the login block instead.
  lifecycle_->SetAuthState(lifecycle::kAuthAuthenticated);
  lifecycle_->SetConnectionState(lifecycle::kConnConnected);
  lifecycle_->SetConfigState(lifecycle::kConfigConfigured);
  // The installed file hides neither; start from hidden ones to see the change.
  Json file = dir_.ReadJson("defaults/app-manifest.json");
  // Each flag checked below starts as the opposite of what is expected: "log_in_message" goes from
  // false to true, "poll_time_min" and "sync" from true to false. A router that passed the file
  // through unchanged would fail on each of them.
  for (auto& b : file["ui_blocks"]) b["hidden"] = b["id"] == "poll_time_min";
  for (auto& b : file["ui_buttons"]) b["hidden"] = b["id"] == "sync";
  file["configs"][0]["hidden"] = false;  // "errors": hidden again, no error text is stored
  // The copy under data/ is the one the router has to use, though the default file is still there.
  // It is read when the command comes, so writing it this late is early enough.
  dir_.Write("data/app-manifest.json", file.dump());

  Send("cmd.app.get_manifest", "string", "manifest_state");
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  const Json m = On(kRespTopic).at(0)["val"];

  // Nothing is cut from the lists once the app is ready; entries are shown or hidden by their
  // flag, so the counts match the file.
  EXPECT_EQ(m["configs"].size(), file["configs"].size());
  EXPECT_EQ(m["ui_blocks"].size(), file["ui_blocks"].size());
  EXPECT_EQ(FindById(m["ui_blocks"], "log_in_message")["hidden"], true);
  EXPECT_EQ(FindById(m["ui_blocks"], "poll_time_min")["hidden"], false);
  EXPECT_EQ(FindById(m["ui_buttons"], "sync")["hidden"], false);
  EXPECT_EQ(FindById(m["configs"], "errors")["hidden"], true);
  EXPECT_EQ(m["app_state"]["config"], "CONFIGURED");
}

// Starts from a manifest file with states of its own and a configuration that already holds an
// error text. The test body sets no error, so the one it sees must have come from these files.
class RouterWithStoredErrorsTest : public RouterTest {
 protected:
  void Prepare(const WorkDir& dir) override {
    Json file = dir.ReadJson("defaults/app-manifest.json");
    // Marker values the router would not produce itself, so the test can tell the states of the
    // file from the current ones.
    file["app_state"] = {{"app", "FROM_FILE"}};
    file["config_state"] = {{"from", "file"}};
    dir.Write("data/app-manifest.json", file.dump());
    dir.Write("data/config.json", R"({"errors":"token expired"})");
  }
};

TEST_F(RouterWithStoredErrorsTest, ManifestOtherThanStateKeepsTheFileStatesAndShowsStoredErrors) {
  lifecycle_->SetAuthState(lifecycle::kAuthAuthenticated);
  lifecycle_->SetConnectionState(lifecycle::kConnConnected);
  lifecycle_->SetConfigState(lifecycle::kConfigConfigured);

  // The current states are filled in for the value "manifest_state"; with another text the ones in
  // the file stay. The hidden flags are worked out either way, so "errors" is shown because a text
  // is stored.
  Send("cmd.app.get_manifest", "string", "anything");
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  const Json m = On(kRespTopic).at(0)["val"];
  EXPECT_EQ(m["app_state"]["app"], "FROM_FILE");
  EXPECT_EQ(m["config_state"], Json({{"from", "file"}}));
  EXPECT_EQ(FindById(m["configs"], "errors")["hidden"], false);
}

TEST_F(RouterTest, ManifestThatCannotBeLoadedIsNotAnswered) {
  // This test puts no copy under data/, so without the default file there is nothing to load. The
  // command then ends with a log line and no reply, even though it names a reply topic.
  std::filesystem::remove(dir_.path() / "defaults" / "app-manifest.json");
  Send("cmd.app.get_manifest", "string", "manifest_state");
  Drain();
  EXPECT_THAT(published_.PayloadsOn(kRespTopic), IsEmpty());
  EXPECT_TRUE(sink_->Contains("<QUIBRouter> loading manifest"));
}

// ---- poll interval ----

// The handler hands the interval it read to the poller, which owns it: it
// stores it and ticks at what is kept (its own tests), so the handler itself
// leaves the stored interval alone.
TEST_F(RouterTest, ExtendedSetHandsTheIntervalToThePoller) {
  // "replied" and "poller" are separate on purpose: "abc" and a logged-out user still get the
  // report but cause no Reset, while a JSON number in place of a text fails the parsing and gets
  // neither.
  struct Case {
    const char* name;
    std::int32_t user;
    Json value;
    std::vector<std::string> poller;  // calls made to the poller
    bool replied;
    const char* log;                  // expected log text, "" for none
    bool save_fails = false;
  };
  // The handler checks that the text is a number, not that it is in range: "3" goes to the poller
  // as it is. A leading plus is accepted, so "+12" becomes 12, but a leading blank is refused. A
  // user ID of -1 means logged out; 0 is a real user.
  const Case cases[] = {
      {"ten", 1001, {{"poll_time_min", "10"}}, {"Reset 10"}, true, ""},
      {"save fails", 1001, {{"poll_time_min", "9"}}, {"Reset 9"}, true, "<QUIBRouter> setting poll time min", true},
      {"below the range", 1001, {{"poll_time_min", "3"}}, {"Reset 3"}, true, ""},
      {"signed", 1001, {{"poll_time_min", "+12"}}, {"Reset 12"}, true, ""},
      {"not a number", 1001, {{"poll_time_min", "abc"}}, {}, true,
       "\"abc\" is not a number or contains illegal symbols."},
      {"with a blank", 1001, {{"poll_time_min", " 9"}}, {}, true,
       "\" 9\" is not a number or contains illegal symbols."},
      {"a number", 1001, {{"poll_time_min", 10}}, {}, false, "<QUIBRouter> parsing cmd.config.extended_set"},
      {"logged out", -1, {{"poll_time_min", "10"}}, {}, true,
       "<QUIBRouter> configuration cannot be set. no user logged in"},
      {"user zero counts as logged in", 0, {{"poll_time_min", "11"}}, {"Reset 11"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_->SetUserID(c.user).ok());
    // No case sends 7, so a handler that stored the interval itself would show up in the checks
    // below.
    ASSERT_TRUE(config_->SetPollTimeMin(7).ok());
    // The poller's record grows over the cases, so only the calls after this mark belong to the
    // current one: "ten" leaves one call, and "save fails" is compared from index 1 on.
    const std::size_t calls_before = poller_.Calls().size();
    sink_->Clear();
    published_.Clear();
    lifecycle_->SetAppState(c.name);  // the report carries the states taken when the command began
    // Set in every case, also to false, so that a failure does not carry over into the next.
    poller_.FailReset(c.save_fails);

    Send("cmd.config.extended_set", "object", c.value);
    Drain();

    EXPECT_EQ(config_->GetPollTimeMin(), "7");
    // Checked in the data file as well as in memory, since a save could change one without the
    // other.
    EXPECT_EQ(dir_.ReadJson("data/config.json")["poll_time_min"], "7");
    // Taken once, so that both iterators below come from the same vector.
    const auto calls = poller_.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()),
              c.poller);
    const auto replies = On(kRespTopic, "evt.app.config_report");
    // Fatal, because replies[0] is read next and must exist.
    ASSERT_EQ(replies.size(), c.replied ? 1u : 0u);
    if (c.replied) {
      EXPECT_EQ(replies[0]["val"]["op_status"], "ok");
      EXPECT_EQ(replies[0]["val"]["app_state"]["app"], c.name);
    }
    // An empty text means that no line is demanded, not that the log must be silent.
    if (*c.log) {
      EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
    }
    if (c.save_fails) {
      // The line of the handler is not enough: the reason given by the failed save has to reach
      // the log too.
      EXPECT_TRUE(sink_->Contains("storage: cannot save poll interval: disk full"));
    }
  }
}

TEST_F(RouterTest, ExtendedReportCarriesTheStoredInterval) {
  // Stored as the number 12 and reported as the text "12". The whole value is compared, so no
  // other setting may appear in the report.
  ASSERT_TRUE(config_->SetPollTimeMin(12).ok());
  Send("cmd.config.get_extended_report", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  const Json reply = On(kRespTopic).at(0);
  EXPECT_EQ(reply["type"], "evt.config.extended_report");
  EXPECT_EQ(reply["val"], Json({{"poll_time_min", "12"}}));
}

// ---- log level ----

TEST_F(RouterTest, SetLevelChangesTheLoggerAndStoresTheText) {
  // Upper case is understood for the logger, and the text is stored as it was sent, not in a
  // normalized form.
  Send("cmd.log.set_level", "string", "DEBUG");
  Drain();
  EXPECT_EQ(base::logging::GetLevel(), base::logging::Level::kDebug);
  EXPECT_EQ(config_->GetLogLevel(), "DEBUG");

  // Logger and stored text now differ on purpose. After the unknown level the logger must still be
  // at info and the text still "DEBUG", so applying the stored level again would be noticed too.
  base::logging::SetLevel(base::logging::Level::kInfo);
  sink_->Clear();
  Send("cmd.log.set_level", "string", "loud");
  Drain();
  EXPECT_EQ(base::logging::GetLevel(), base::logging::Level::kInfo);
  EXPECT_EQ(config_->GetLogLevel(), "DEBUG");
  // An unknown level is passed over without a line from anyone, unlike a level that is not a text,
  // which is logged as a parsing failure (see the bad input below).
  EXPECT_THAT(sink_->Entries(), IsEmpty());
}

// ---- factory reset and reconnect ----

TEST_F(RouterTest, FactoryResetAndReconnectSetTheirStatesOnly) {
  // All four states start away from their reset values and a user is stored, so both a change that
  // is missing and one too many can be seen.
  lifecycle_->SetAppState(lifecycle::kAppRunning);
  lifecycle_->SetConfigState(lifecycle::kConfigConfigured);
  lifecycle_->SetAuthState(lifecycle::kAuthAuthenticated);
  lifecycle_->SetConnectionState(lifecycle::kConnConnected);
  ASSERT_TRUE(config_->SetUserID(kUser).ok());
  // Subscribed after the setup, so that the queue holds just the changes made by the commands.
  auto events = lifecycle_->Subscribe("test", 10);

  Send("cmd.app.factory_reset", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  // TryPop does not wait. Reading the queue here relies on the states being changed before the
  // reply goes out.
  std::vector<std::string> order;
  while (auto e = events->TryPop()) order.push_back(e->Type + "=" + e->State);
  EXPECT_THAT(order, ElementsAre("CONFIG_STATE=NOT_CONFIGURED", "APP_STATE=NOT_CONFIGURED",
                                 "AUTH_STATE=NOT_AUTHENTICATED"));
  // The reset leaves the connection, the stored user and the poller alone; its reply sends the app
  // on to the configuration step.
  EXPECT_EQ(lifecycle_->ConnectionState(), lifecycle::kConnConnected);
  EXPECT_EQ(config_->GetUserID(), kUser);
  EXPECT_THAT(poller_.Calls(), IsEmpty());
  EXPECT_EQ(On(kRespTopic).at(0)["val"], Json::parse(R"({"op":"cmd.app.factory_reset","op_status":"ok",
      "next":"config","error_code":"","error_text":""})"));

  Send("cmd.system.reconnect", "null", nullptr);
  // Messages are not cleared between the two commands, so the count is 2 and the second reply is
  // at index 1.
  ASSERT_TRUE(WaitFor(kRespTopic, 2));
  order.clear();
  while (auto e = events->TryPop()) order.push_back(e->Type + "=" + e->State);
  // Reconnect sets the configuration state and nothing else: the app and login states stay as the
  // reset left them.
  EXPECT_THAT(order, ElementsAre("CONFIG_STATE=CONFIGURED"));
  EXPECT_EQ(On(kRespTopic).at(1)["val"]["op"], "cmd.system.reconnect");
  EXPECT_EQ(On(kRespTopic).at(1)["val"]["next"], "config");
}

// ---- bad input ----

TEST_F(RouterTest, BadInputIsLoggedOrIgnoredAndTheRouterGoesOn) {
  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    const char* log;  // expected log text; "" means no line of the router at all
  };
  // Builds a valid message with a reply topic, so an answer sent by mistake would have somewhere
  // to go and be seen.
  auto msg = [](const char* type, const char* serv, const char* val_t, const Json& val) {
    return Json{{"type", type}, {"serv", serv}, {"val_t", val_t}, {"val", val}, {"uid", "u"}, {"resp_to", kRespTopic}}
        .dump();
  };
  const std::string thermostat = DeviceTopic("cmd", "thermostat", "4001");
  // Messages that are not for the router, or cannot be read at all, pass in silence; a known
  // command with an unusable value gets a line. The trailing comma and the broken list spoil the
  // whole message as JSON, yet must still be logged under their command, so type and service have
  // to be recognized despite a bad "val". A text that holds JSON is not unpacked.
  const Case cases[] = {
      {"service in other case", kCmdTopic, msg("cmd.app.get_state", "Adax", "null", nullptr), ""},
      {"unknown type", kCmdTopic, msg("cmd.app.ping", "adax", "null", nullptr), ""},
      {"unknown service", kCmdTopic, msg("cmd.app.get_state", "vinculum", "null", nullptr), ""},
      {"not JSON", kCmdTopic, "{not json", ""},
      {"empty payload", kCmdTopic, "", ""},
      {"a JSON array", kCmdTopic, "[1,2,3]", ""},
      {"mode set is not served", thermostat, msg("cmd.mode.set", "thermostat", "string", "heat"), ""},
      {"manifest value a number", kCmdTopic, msg("cmd.app.get_manifest", "adax", "int", 5),
       "<QUIBRouter> parsing get_manifest cmd"},
      {"extended set value a text", kCmdTopic, msg("cmd.config.extended_set", "adax", "string", "10"),
       "<QUIBRouter> parsing cmd.config.extended_set"},
      {"extended set value a trailing comma", kCmdTopic,
       R"({"type":"cmd.config.extended_set","serv":"adax","val_t":"object","val":{"poll_time_min":"10",}})",
       "<QUIBRouter> parsing cmd.config.extended_set"},
      {"extended set value text holding JSON", kCmdTopic,
       msg("cmd.config.extended_set", "adax", "object", R"({"poll_time_min":"10"})"),
       "<QUIBRouter> parsing cmd.config.extended_set"},
      {"extended set value broken", kCmdTopic,
       R"({"type":"cmd.config.extended_set","serv":"adax","val_t":"object","val":[1,)",
       "<QUIBRouter> parsing cmd.config.extended_set"},
      {"log level a number", kCmdTopic, msg("cmd.log.set_level", "adax", "int", 3),
       "<QUIBRouter> parsing cmd.log.set_level"},
      {"inclusion report a number", kCmdTopic, msg("cmd.thing.get_inclusion_report", "adax", "int", 4001),
       "<QUIBRouter> parsing cmd.thing.get_inclusion_report"},
      {"delete a text", kCmdTopic, msg("cmd.thing.delete", "adax", "string", "999"),
       "<QUIBRouter> parsing cmd.thing.delete payload"},
      {"delete without address", kCmdTopic, msg("cmd.thing.delete", "adax", "str_map", {{"id", "999"}}),
       "<QUIBRouter> invalid device address"},
      {"setpoint without temp", thermostat, msg("cmd.setpoint.set", "thermostat", "str_map", {{"t", "20"}}),
       "<QUIBRouter> converting temp to float"},
      {"setpoint a number", thermostat, msg("cmd.setpoint.set", "thermostat", "float", 20.5),
       "<QUIBRouter> converting temp to float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.Clear();
    sink_->Clear();
    // Sent as raw bytes, since several payloads are not valid JSON. One router takes them in turn,
    // so the log lines of later cases also show that it survived the earlier ones.
    DeliverRaw(c.topic, c.payload);
    Drain();
    EXPECT_THAT(Published(), IsEmpty());
    if (*c.log) {
      EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
    } else {
      // Looks for the router's own prefix only; a line from another component does not fail the
      // case.
      EXPECT_FALSE(sink_->Contains("<QUIBRouter>"));
    }
  }
}

// A save that fails, or a report that cannot be published, is told in the
// command's own words; the command goes on or ends as its steps say.
TEST_F(RouterTest, FailuresAreLoggedInTheirCommandsWords) {
  StoreScenario();
  enum class Fault { kNone, kSave, kPublish };
  struct Case {
    const char* name;
    Fault fault;
    std::string type;
    std::string serv;
    std::string val_t;
    Json val;
    std::string topic;
    // Each of these must be in the log, in whatever order; the login case wants both its opening
    // line and the failed save.
    std::vector<std::string> lines;
    std::int32_t user = kUser;  // stored before the command
  };
  const std::string thermostat = DeviceTopic("cmd", "thermostat", "4001");
  const Case cases[] = {
      {"log level not saved", Fault::kSave, "cmd.log.set_level", "adax", "string", "debug", kCmdTopic,
       {"<QUIBRouter> setting log level"}},
      {"user not saved", Fault::kSave, "cmd.auth.set_tokens", "adax", "object", {{"access_token", kOAuthToken}},
       kCmdTopic, {"<QUIBRouter> logging in", "<QUIBRouter> setting user ID"}, 55},
      {"target report not published", Fault::kPublish, "cmd.setpoint.get_report", "thermostat", "null", nullptr,
       thermostat, {"<QUIBRouter> sending setpoint report"}},
      {"new target not confirmed", Fault::kPublish, "cmd.setpoint.set", "thermostat", "str_map", {{"temp", "20"}},
       thermostat, {"<QUIBRouter> sending setpoint report"}},
      {"logout", Fault::kNone, "cmd.auth.logout", "adax", "null", nullptr, kCmdTopic, {"<QUIBRouter> logging out"}},
  };
  const std::filesystem::path data_file = dir_.path() / "data" / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored before the fault is set up, as this save has to succeed. It also needs the blocking
    // directory of the previous case to be gone.
    ASSERT_TRUE(config_->SetUserID(c.user).ok());
    sink_->Clear();
    if (c.fault == Fault::kSave) {
      // A directory where the data file goes: every save fails.
      std::filesystem::remove(data_file);
      // The file has to be removed first: a directory cannot be created under a name that a file
      // still holds.
      std::filesystem::create_directory(data_file);
    }
    if (c.fault == Fault::kPublish) published_.FailWith(base::Error("publishing failed"));
    Send(c.type, c.val_t, c.val, true, c.serv, c.topic);
    // The command must have run before the faults are lifted, or it could succeed and leave no
    // line.
    Drain();
    published_.FailWith(std::nullopt);
    // remove() takes a file as well as an empty directory, so the same call clears the path after
    // each case, whichever fault it had.
    std::filesystem::remove(data_file);
    for (const auto& line : c.lines) EXPECT_TRUE(sink_->Contains(line)) << line;
  }
}

}  // namespace
}  // namespace routertest
