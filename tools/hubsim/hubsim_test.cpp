// The simulated hub: how it writes bus messages and cloud requests in brief,
// the work directory it gives the adapter, how the heater cloud's house drifts
// as time passes, and the hubsim program's outcome and clean-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "house.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/process.hpp"
#include "sim/temp_dir.hpp"
#include "support/eventually.hpp"
#include "transcript.hpp"
#include "workdir.hpp"

namespace hubsim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir : public sim::TempDir {
 public:
  TempDir() : sim::TempDir("hubsim-test") {}
};

// The brief form is the message type, then the resource name or, without one, the resource type,
// and for devices the service with its address. The adapter's own address ad:1 is dropped, so
// sv:sensor_temp/ad:4001 becomes sensor_temp/4001. The first part need not be exactly pt:j1, and a
// topic of another form comes back unchanged.
TEST(ShortTopic, NamesTypeResourceAndService) {
  const struct {
    std::string topic;
    std::string brief;
  } cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:sensor_temp/ad:4001", "evt adax sensor_temp/4001"},
      {"pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:-7", "cmd adax thermostat/-7"},
      {"pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "cmd adax"},
      {"pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1", "rsp hubsim"},
      {"pt:j1/mt:cmd/rt:discovery", "cmd discovery"},
      {"pt:j1c1/mt:evt/rt:discovery", "evt discovery"},
      {"some/other/topic", "some/other/topic"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortTopic(c.topic), c.brief) << c.topic;
}

// Pins one readable form per message type, then the shapes that do not fit. In a manifest, a null
// or empty section is written as none. A type without a form of its own falls back to its value as
// JSON, with sorted keys and "<" escaped. A top-level array has neither type nor value and gives
// an empty text.
TEST(Brief, ShowsEachMessageTypeAsTheHubReadsIt) {
  const struct {
    json message;
    std::string brief;
  } cases[] = {
      {{{"type", "evt.app.state_report"},
        {"val", {{"app", "RUNNING"}, {"connection", "CONNECTED"}, {"config", "CONFIGURED"}, {"auth", "AUTHENTICATED"}}}},
       "app RUNNING, connection CONNECTED, config CONFIGURED, auth AUTHENTICATED"},
      {{{"type", "evt.sensor.report"}, {"val", 21.5}, {"props", {{"unit", "C"}}}}, "21.5 C"},
      {{{"type", "evt.meter.report"}, {"val", 0}, {"props", {{"unit", "kWh"}}}}, "0 kWh"},
      {{{"type", "evt.setpoint.report"}, {"val", {{"temp", "19.500000"}, {"type", "heat"}, {"unit", "C"}}}},
       "heat 19.500000 C"},
      {{{"type", "evt.thing.inclusion_report"},
        {"val", {{"address", "4001"}, {"product_name", "Window"},
                 {"services", {{{"name", "thermostat"}}, {{"name", "meter_elec"}}}}}}},
       "4001 \"Window\" [thermostat meter_elec]"},
      {{{"type", "evt.thing.exclusion_report"}, {"val", {{"address", "4001"}}}}, "4001"},
      {{{"type", "evt.app.manifest_report"},
        {"val", {{"ui_blocks", {{{"id", "log_in_message"}, {"hidden", true}}, {{"id", "sync"}, {"hidden", false}}}},
                 {"configs", nullptr},
                 {"ui_buttons", json::array()}}}},
       "blocks log_in_message(hidden) sync; configs none; buttons none"},
      {{{"type", "evt.auth.status_report"}, {"val", {{"status", "ERROR"}, {"error_text", "Invalid credentials"}}}},
       "ERROR: Invalid credentials"},
      {{{"type", "evt.app.config_action_report"}, {"val", {{"op", "cmd.system.sync"}, {"op_status", "ok"}, {"next", "reload"}}}},
       "cmd.system.sync ok, next reload"},
      {{{"type", "evt.discovery.report"},
        {"val", {{"resource_name", "adax"}, {"resource_type", "ad"},
                 {"adapter_info", {{"network_management_type", "inclusion_exclusion"}}}}}},
       "adax (ad), inclusion_exclusion"},
      {{{"type", "cmd.app.get_manifest"}, {"val", "manifest_state"}}, "manifest_state"},
      {{{"type", "cmd.app.get_state"}, {"val", nullptr}}, ""},
      {{{"type", "evt.unknown"}, {"val", {{"b", 1}, {"a", "<"}}}}, R"({"a":"\u003c","b":1})"},
      // Values of an unexpected shape are shown as far as they go, never thrown on.
      {{{"type", "evt.app.manifest_report"}, {"val", "x"}}, "blocks none; configs none; buttons none"},
      {{{"type", "evt.thing.inclusion_report"}, {"val", {{"address", 5}, {"services", {1, "a"}}}}}, "5 \"\" []"},
      {{{"type", "evt.sensor.report"}, {"val", 1.5}, {"props", "C"}}, "1.5"},
      {{{"type", "evt.app.config_report"}, {"val", {{"op_status", "ok"}, {"app_state", 3}}}}, "ok, app "},
      {json::array({1, 2}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Brief(c.message), c.brief) << c.message.dump();
}

TEST(Brief, NeverShowsATokenAndCutsLongValues) {
  const json login{{"type", "cmd.auth.set_tokens"},
                   {"val", {{"access_token", "secret-access"}, {"refresh_token", "secret-refresh"}, {"token_type", "bearer"}}}};
  // Searching for the shared word "secret" also catches a token that was cut short, not just a
  // full copy.
  EXPECT_THAT(Brief(login), Not(HasSubstr("secret")));
  const json bridge{{"type", "evt.clbridge.auth_token_report"}, {"val", "secret-hub-token"}};
  EXPECT_THAT(Brief(bridge), Not(HasSubstr("secret")));

  const json long_text{{"type", "evt.other"}, {"val", std::string(200, 'x')}};
  // The limit of 20 includes the dots: 17 characters of the value and "..." make exactly 20.
  const std::string cut = Brief(long_text, 20);
  EXPECT_EQ(cut.size(), 20u);
  EXPECT_EQ(cut.substr(17), "...");
}

TEST(BusLine, ColumnsTheMessageAndSurvivesAPayloadThatIsNotJson) {
  const auto t = std::chrono::system_clock::now();
  const std::string line = BusLine(t, kFromAdapter, "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/sv:meter_elec/ad:4005",
                                   R"({"type":"evt.meter.report","val":12.875,"props":{"unit":"kWh"}})");
  EXPECT_EQ(line.substr(0, 12), ClockText(t));
  EXPECT_THAT(line, HasSubstr("  <-  evt adax meter_elec/4005"));
  EXPECT_THAT(line, HasSubstr("evt.meter.report"));
  // "12.875 kWh" is 10 characters long, so this also proves that nothing follows the value.
  EXPECT_EQ(line.substr(line.size() - 10), "12.875 kWh");

  const std::string junk = BusLine(t, kToAdapter, "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "{not json");
  EXPECT_THAT(junk, HasSubstr("(not a bus message)"));
  EXPECT_THAT(junk, HasSubstr("9 bytes"));
}

TEST(CloudBrief, NamesTheRoomAndTargetOfAControlRequestAndAFailedAnswer) {
  const auto house = SampleHouse();
  // The body names just ids and a target in hundredths of a degree: 1950 is shown as 19.5, and the
  // name Bedroom is looked up in the house by room id 3002.
  sim::RecordedRequest control{"PUT", "/control", {},
                               R"({"users":[{"id":1001,"homes":[{"id":2001,"rooms":[{"id":3002,"targetTemperature":1950}]}]}]})"};
  EXPECT_EQ(CloudBrief(sim::HeaterEndpoint::kControl, control, 200, house), "room 3002 Bedroom: target 19.5 C");
  EXPECT_EQ(CloudBrief(sim::HeaterEndpoint::kControl, control, 404, house),
            "room 3002 Bedroom: target 19.5 C -> HTTP 404");
  sim::RecordedRequest state{"POST", "/state", {}, R"({"userIds":[1001]})"};
  EXPECT_EQ(CloudBrief(sim::HeaterEndpoint::kState, state, 200, house), "user [1001]");
  // A cut-off object, elements of the wrong type and an array at the top level: none may throw,
  // and each is described as a request without a room.
  for (const char* body : {"{", R"({"users":[1,{"homes":[2,{"rooms":"x"}]}]})", "[]"}) {
    sim::RecordedRequest broken{"PUT", "/control", {}, body};
    EXPECT_EQ(CloudBrief(sim::HeaterEndpoint::kControl, broken, 400, house), "(no room) -> HTTP 400") << body;
  }
}

TEST(SampleHouse, HasTwoHomesFourRoomsAndSixNamedHeaters) {
  const auto house = SampleHouse();
  ASSERT_EQ(house.users.size(), 1u);
  EXPECT_EQ(house.users[0].homes.size(), 2u);
  std::size_t rooms = 0;
  for (const auto& home : house.users[0].homes) rooms += home.rooms.size();
  EXPECT_EQ(rooms, 4u);

  const auto heaters = HeatersOf(house, kUser);
  ASSERT_EQ(heaters.size(), 6u);
  std::set<std::int32_t> ids;
  std::set<std::string> names;
  for (const auto& h : heaters) {
    ids.insert(h.id);
    names.insert(h.name);
  }
  // Sets drop duplicates, so six entries mean that no id or name occurs twice among the six
  // heaters.
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(names.size(), 6u);
  EXPECT_FALSE(names.count(""));
  EXPECT_TRUE(HeatersOf(house, kUser + 1).empty());
}

TEST(WorkDir, InstallsTheDefaultsPointedAtTheBrokerWithTheShortestPoll) {
  TempDir tmp;
  const fs::path src = fs::path(ADAX_SOURCE_DIR) / "defaults";
  ASSERT_TRUE(WriteWorkDir(tmp.path() / "w", src, "tcp://127.0.0.1:41234").ok());

  const json installed = json::parse(read_file(src / "config.json"));
  const json written = json::parse(read_file(tmp.path() / "w/defaults/config.json"));
  EXPECT_EQ(written["mqtt_server_uri"], "tcp://127.0.0.1:41234");
  EXPECT_EQ(written["poll_time_min"], kPollMinutes);
  // Everything else as installed.
  json rest = written;
  // With the two changed settings removed on both sides, comparing the rest finds any other
  // setting that was added, lost or altered.
  rest.erase("mqtt_server_uri");
  rest.erase("poll_time_min");
  json installed_rest = installed;
  installed_rest.erase("mqtt_server_uri");
  installed_rest.erase("poll_time_min");
  EXPECT_EQ(rest, installed_rest);

  // Compared as bytes, not as JSON: the manifest must arrive untouched.
  EXPECT_EQ(read_file(tmp.path() / "w/defaults/app-manifest.json"), read_file(src / "app-manifest.json"));
  EXPECT_EQ(json::parse(read_file(HubInfoPath(tmp.path() / "w")))["environment"], "prod");
}

TEST(WorkDir, FailsWhenTheDefaultsAreMissingOrBroken) {
  TempDir tmp;
  EXPECT_FALSE(WriteWorkDir(tmp.path() / "w", tmp.path() / "nothing", "tcp://127.0.0.1:1").ok());
  fs::create_directories(tmp.path() / "bad");
  // An array that never closes, so parsing config.json must fail. The temporary streams close at
  // the end of their statements, so both files are complete before WriteWorkDir reads them.
  std::ofstream(tmp.path() / "bad/config.json") << "[1, 2";
  std::ofstream(tmp.path() / "bad/app-manifest.json") << "{}";
  auto st = WriteWorkDir(tmp.path() / "w", tmp.path() / "bad", "tcp://127.0.0.1:1");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("config.json"));
}

// A one-room, one-heater house for the drift.
sim::HeaterScenario one_room(std::int32_t temperature, std::int32_t target, bool heating_enabled = true) {
  // Room 7 holds heater 70, whose meter starts at 1000 Wh. Its power of 1200 W keeps the sums
  // easy: 20 minutes of heating add 400 Wh.
  sim::ScenarioRoom room{7, "Room", temperature, target, heating_enabled,
                         {sim::ScenarioHeater{70, "Heater", "heater", 1200, 1000, true, 0, 0}}};
  return sim::HeaterScenario{{sim::ScenarioUser{1, "active", {sim::ScenarioHome{5, "Home", {room}}}}}};
}

struct Reading {
  std::int32_t temperature;
  std::int32_t energy_wh;
};

// Keeps its own copy of the scenario, because room refers into it until the values are returned.
// at() throws on a missing entry instead of reading past the end.
Reading reading(const sim::FakeHeaterCloud& cloud) {
  const sim::HeaterScenario scenario = cloud.Scenario();
  const auto& room = scenario.users.at(0).homes.at(0).rooms.at(0);
  return {room.temperature, room.heaters.at(0).energy_wh};
}

TEST(Drift, RoomsFollowTheirThermostatAndMetersCountTheHeatingTime) {
  // Default climate: warm 300/h, cool 120/h, on at target-30, off at target+20, floor 500.
  const struct {
    const char* what;
    std::int32_t temperature, target;
    bool enabled;
    std::chrono::minutes elapsed;
    // Worked out from the rates above: 20 minutes at 300 per hour warm by 100, and 30 minutes at
    // 120 per hour cool by 60. From 520, an hour of cooling would reach 400, so the floor of 500
    // applies.
    Reading after;
  } cases[] = {
      {"below target: warms, heater on", 2000, 2200, true, 20min, {2100, 1000 + 400}},
      {"above target: cools, heater off", 2300, 2200, true, 30min, {2240, 1000}},
      {"heating disabled: cools, heater off", 2000, 2200, false, 60min, {1880, 1000}},
      {"cools no further than the floor", 520, 2200, false, 60min, {500, 1000}},
      // Warms 2000 -> 2220 in 44 min (on), then cools 16 min: 2220 - 32.
      {"switches off above the target", 2000, 2200, true, 60min, {2188, 1000 + 880}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FakeHeaterCloud cloud(one_room(c.temperature, c.target, c.enabled));
    cloud.Advance(c.elapsed);
    const auto r = reading(cloud);
    EXPECT_EQ(r.temperature, c.after.temperature);
    EXPECT_EQ(r.energy_wh, c.after.energy_wh);
  }
}

TEST(Drift, StaysInsideTheThermostatBandAndCarriesFractionsBetweenSteps) {
  // Two equal houses cover the same three hours, one in 1080 small steps and one in a single call,
  // so fractions lost at each step would show as a difference.
  sim::FakeHeaterCloud stepped(one_room(2000, 2200));
  sim::FakeHeaterCloud whole(one_room(2000, 2200));
  std::int32_t low = 1 << 30, high = 0;
  for (int i = 0; i < 6 * 60 * 3; ++i) {  // three hours in 10-second steps
    stepped.Advance(10s);
    // Six steps make a minute, and warming from 2000 to 2220 takes 44 minutes. Without this
    // condition the first climb would pull low down to about 2000 and the band check would fail.
    if (i > 6 * 44) {  // once the room first reached its band
      low = std::min(low, reading(stepped).temperature);
      high = std::max(high, reading(stepped).temperature);
    }
  }
  whole.Advance(3h);
  // The thermostat swings between 2170 and 2220; the extra 1 allows for rounding to whole
  // hundredths.
  EXPECT_GE(low, 2200 - 30 - 1);
  EXPECT_LE(high, 2200 + 20 + 1);
  EXPECT_LT(low, high);  // it does move
  // Whole watt-hours and hundredths are shown; the exact values carry on.
  EXPECT_EQ(reading(stepped).temperature, reading(whole).temperature);
  EXPECT_NEAR(reading(stepped).energy_wh, reading(whole).energy_wh, 1);
  // The first climb alone accounts for 880 Wh. More than that shows that the heater came on again
  // after the room cooled to 2170, which takes 25 minutes from 2220.
  EXPECT_GT(reading(stepped).energy_wh, 1000 + 880);
}

TEST(Drift, TakesValuesSetMeanwhileAndNewTargets) {
  // Starts on target with the heater off: 2200 is above the switch-on point of 2170, so ten
  // minutes cool the room by 20.
  sim::FakeHeaterCloud cloud(one_room(2200, 2200));
  cloud.Advance(10min);  // cools 20
  ASSERT_EQ(reading(cloud).temperature, 2180);
  // Values set from outside replace the ones the cloud carries along, so the next step counts from
  // 1500 and 50.
  ASSERT_TRUE(cloud.SetRoomTemperature(7, 1500));
  ASSERT_TRUE(cloud.SetHeaterEnergy(70, 50));
  cloud.Advance(10min);  // far below the target: warms 50 with the heater on
  EXPECT_EQ(reading(cloud).temperature, 1550);
  EXPECT_EQ(reading(cloud).energy_wh, 50 + 200);
  EXPECT_EQ(cloud.RoomHeating(7), true);
  // At 1550 the room is now far above the switch-off point of 1020, so the heater goes off and ten
  // minutes cool it by 20.
  ASSERT_TRUE(cloud.SetRoomTargetTemperature(7, 1000));
  cloud.Advance(10min);
  EXPECT_EQ(reading(cloud).temperature, 1530);
  EXPECT_EQ(cloud.RoomHeating(7), false);
  EXPECT_EQ(cloud.RoomHeating(8), std::nullopt);
}

// ---- the program itself

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// What the transcript's header names: the broker's port, the work directory
// and the adapter's process.
struct Header {
  int broker_port = 0;
  fs::path work_dir;
  pid_t adapter = 0;
};

// The word after `label` (blanks skipped), or "" when the label is missing.
std::string word_after(const std::string& out, const std::string& label) {
  auto pos = out.find(label);
  if (pos == std::string::npos) return "";
  pos = out.find_first_not_of(' ', pos + label.size());
  if (pos == std::string::npos) return "";
  // The word ends at a blank, a closing bracket or a line end, so "(pid 4242)" gives 4242. Without
  // an end mark the count is huge and substr takes the rest of the text.
  return out.substr(pos, out.find_first_of(" )\n", pos) - pos);
}

Header header_of(const std::string& out) {
  Header h;
  // The address is part of the label, so the word that follows is the port number alone. The
  // blanks inside the label must match the header exactly.
  const std::string port = word_after(out, "broker        tcp://127.0.0.1:");
  if (!port.empty()) h.broker_port = std::stoi(port);
  h.work_dir = word_after(out, "work dir");
  const std::string pid = word_after(out, "(pid");
  // std::stoi throws on an empty text, hence the check; a header that names no process leaves
  // adapter at 0.
  if (!pid.empty()) h.adapter = std::stoi(pid);
  return h;
}

bool wait_for_stdout(const sim::Process& p, const std::string& text, std::chrono::milliseconds timeout) {
  return test_support::eventually([&] { return p.Stdout().find(text) != std::string::npos; }, timeout, 50ms);
}

void expect_cleaned_up(const Header& h) {
  // Checked along with the directory because the later checks would pass on nothing: an empty path
  // does not exist, and no connection to port 0 succeeds.
  EXPECT_GT(h.broker_port, 0);
  EXPECT_FALSE(h.work_dir.empty());
  EXPECT_FALSE(fs::exists(h.work_dir)) << h.work_dir;
  EXPECT_FALSE(port_open(h.broker_port)) << "the broker still listens";
  // Zero means that the header named no process. The check must be skipped then, because kill with
  // pid 0 addresses the caller's own process group and would succeed.
  if (h.adapter > 0) {
    errno = 0;
    // Signal 0 sends nothing and just tests whether the process exists; ESRCH says that it is
    // gone. An ended process that nobody has waited for still exists in this sense.
    EXPECT_EQ(::kill(h.adapter, 0), -1) << "the adapter still runs";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(Hubsim, FailsTheStepThatGetsAWrongAnswerAndCleansUp) {
  TempDir tmp;
  // A manifest without the log-in message: the adapter cannot show it while
  // not logged in.
  const fs::path src = fs::path(ADAX_SOURCE_DIR) / "defaults";
  json manifest = json::parse(read_file(src / "app-manifest.json"));
  json blocks = json::array();
  // Keeps the other blocks as they are, so the missing message is the one difference from the
  // installed manifest. value() gives an empty text for a block without an id, which keeps that
  // block too.
  for (const auto& b : manifest["ui_blocks"]) {
    if (b.value("id", "") != "log_in_message") blocks.push_back(b);
  }
  manifest["ui_blocks"] = blocks;
  fs::create_directories(tmp.path() / "defaults");
  fs::copy_file(src / "config.json", tmp.path() / "defaults/config.json");
  std::ofstream(tmp.path() / "defaults/app-manifest.json") << manifest.dump();

  const struct {
    const char* what;
    std::vector<std::string> args;
    // The step number pins where the run goes wrong: an adapter that exits at once fails step 1,
    // while the changed manifest is noticed at step 4.
    std::string failed;
  } cases[] = {
      {"an adapter that ends at once", {"--adax", "/bin/true"}, "FAILED  1."},
      {"a manifest without the log-in message", {"--defaults", (tmp.path() / "defaults").string()}, "FAILED  4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{HUBSIM_BINARY, "--once"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    sim::Process hubsim(argv, {}, tmp.path() / "out");
    auto status = hubsim.Wait(120s);
    ASSERT_TRUE(status.has_value()) << hubsim.Stdout();
    EXPECT_EQ(*status, 1);
    const std::string out = hubsim.Stdout();
    EXPECT_THAT(out, HasSubstr(c.failed));
    // Step 12 is the last one, so a run that failed earlier must not report it as done.
    EXPECT_THAT(out, Not(HasSubstr("OK      12.")));
    expect_cleaned_up(header_of(out));
  }
}

TEST(Hubsim, RunsTheScriptGoesLiveAndStopsEverythingOnSigterm) {
  TempDir tmp;
  sim::Process hubsim({HUBSIM_BINARY}, {}, tmp.path() / "out");
  ASSERT_TRUE(wait_for_stdout(hubsim, "live traffic", 120s)) << hubsim.Stdout();
  const std::string out = hubsim.Stdout();
  EXPECT_THAT(out, HasSubstr("12 of 12 steps OK"));
  const Header h = header_of(out);
  // The directory and the broker have to be there now, or finding them gone after the stop would
  // prove nothing.
  EXPECT_TRUE(fs::exists(h.work_dir));
  EXPECT_TRUE(port_open(h.broker_port));
  // Stopping on request counts as success, so the exit status is 0, unlike the 1 of a failed step.
  EXPECT_EQ(hubsim.Stop(30s), 0);
  expect_cleaned_up(h);
}

}  // namespace
}  // namespace hubsim
