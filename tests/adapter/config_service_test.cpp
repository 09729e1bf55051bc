/*
 * Checks how the adapter's configuration is loaded, changed and saved, using real files in a
 * temporary directory. A test writes a defaults layer and, over it, a data layer, builds the
 * service on the directory, then compares what the getters return with what the data file holds.
 * Setters and Logout change the record in memory and save it whole, with a new stamp and the
 * previous file as backup; a value already held causes no save. A session number, renewed by a
 * login or logout, decides whether a fetched cloud record may still be stored. Log lines go to a
 * memory sink, where clamped values and failed saves show up.
 */
#include "adapter/config_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "support/files.hpp"
#include "support/memory_sink.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lower layer for most tests. It has 14 keys in the order in which a save writes them, and its
// values differ from those the tests put in the data file, so a getter's answer tells which layer
// it came from.
constexpr const char* kDefaults = R"({
	"mqtt_server_uri": "tcp://127.0.0.1:1883",
	"mqtt_server_username": "user",
	"mqtt_server_password": "secret",
	"mqtt_client_id_prefix": "adax",
	"info_file": "",
	"log_file": "/tmp/adax.log",
	"log_level": "info",
	"log_format": "text",
	"configured_at": "",
	"poll_time_min": "10",
	"user": 0,
	"errors": "none",
	"configuration": {"users": null},
	"state": {"users": null}
})";

// One user, home, room and device, with a different id at each level (3, 4, 5, 6), so a lookup by
// device id 6 cannot succeed by matching another level. Used both as text inside a data file and
// parsed into a StateResponse.
constexpr const char* kStoredState =
    R"({"users":[{"id":3,"status":"ok","homes":[{"id":4,"rooms":[{"id":5,"heatingEnabled":true,)"
    R"("targetTemperature":2150,"temperature":2000,"devices":[{"id":6,"powerUsage":{"timeFrom":1,"timeTo":2,)"
    R"("energy":7},"online":true}]}]}]}]})";

// GoogleTest builds a new fixture for each test, so no files or log lines carry over between
// tests. Within a test, table rows share the directory and must reset it themselves.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { base::logging::SetSink(log_); }
  // Detaches the sink from the logger, so that lines logged after this test do not land in it.
  void TearDown() override { base::logging::SetSink(nullptr); }

  // Tests call this without making a directory first, even after remove_all has taken the whole
  // tree, so it relies on write_file creating missing parents.
  void Write(const fs::path& relative, const std::string& text) { test_support::write_file(dir_ / relative, text); }
  std::string Read(const fs::path& relative) { return test_support::read_file(dir_ / relative); }
  // Reads from disk on each call, so it shows what was saved and not what the service holds in
  // memory. Text that is not JSON throws and so fails the test.
  nlohmann::json DataFile() { return nlohmann::json::parse(Read("data/config.json")); }

  // ASSERT macros need a void function, so a failed load is recorded with EXPECT and answered with
  // null; callers assert the pointer before using it. Tests that expect a load to fail call
  // NewConfigService directly, as this would count the failure against them.
  std::unique_ptr<adapter::Service> Open() {
    auto service = adapter::NewConfigService(dir_.string());
    EXPECT_TRUE(service.ok()) << service.error().text();
    return service.ok() ? std::move(service).value() : nullptr;
  }

  // Makes the next save fail: a directory where the data file should be.
  void BreakDataFile() {
    // The file has to go first, because a directory cannot be created where a regular file of that
    // name exists. A service that is already open keeps its record in memory.
    fs::remove(dir_ / "data" / "config.json");
    fs::create_directories(dir_ / "data" / "config.json");
  }

  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // declaration.
  test_support::TempDir temp_{"adax-config"};
  const fs::path dir_ = temp_.path();
  std::shared_ptr<test_support::MemorySink> log_ = std::make_shared<test_support::MemorySink>();
};

// The data layer wins key by key: the broker port becomes 1999 instead of 1883 and the user 12
// instead of 0, while the poll interval stays at 10 from the defaults.
TEST_F(ConfigServiceTest, LoadsLayersAndReadsFields) {
  Write("defaults/config.json", kDefaults);
  // Data holds only what differs; a key matches regardless of case.
  Write("data/config.json", R"({"Mqtt_Server_URI":"tcp://127.0.0.1:1999","user":12,"state":)" +
                                std::string(kStoredState) + "}");
  auto service = Open();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->GetMQTTServerURI(), "tcp://127.0.0.1:1999");
  EXPECT_EQ(service->GetPollTimeMin(), "10");
  EXPECT_EQ(service->GetUserID(), 12);
  EXPECT_EQ(service->GetMQTTUsername(), "user");
  EXPECT_EQ(service->GetMQTTPassword(), "secret");
  EXPECT_EQ(service->GetMQTTClientIDPrefix(), "adax");
  EXPECT_EQ(service->GetLogFile(), "/tmp/adax.log");
  EXPECT_EQ(service->GetLogLevel(), "info");
  EXPECT_EQ(service->GetLogFormat(), "text");
  EXPECT_EQ(service->GetErrors(), "none");
  EXPECT_EQ(service->GetWorkDir(), dir_.string());
  EXPECT_EQ(service->Snapshot().ConfigDir, dir_.string());
  EXPECT_TRUE(service->GetAdaxState().GetByDeviceID("6").Found);
  // The users key is null in the defaults and absent from the data file, which reads as no list at
  // all and not as an empty one.
  EXPECT_FALSE(service->GetAdaxConfiguration().Users.has_value());
}

TEST_F(ConfigServiceTest, FileFormat) {
  Write("defaults/config.json", kDefaults);
  // The record and storage the service is built on, saved as loaded: the
  // service itself saves only with a new configured_at stamp.
  adapter::Config record(config::NewDefault(dir_.string()));
  auto storage = config::NewStorage(record, dir_.string());
  ASSERT_TRUE(storage->Load().ok());
  // Only the defaults exist so far, so this save creates the data file out of values that came
  // from the other layer.
  ASSERT_TRUE(storage->Save().ok());
  // Compared as exact text: tabs for indentation, keys in a fixed order, the poll interval as
  // text, the user as a number, and no newline at the end.
  EXPECT_EQ(Read("data/config.json"),
            "{\n\t\"mqtt_server_uri\": \"tcp://127.0.0.1:1883\",\n\t\"mqtt_server_username\": \"user\",\n"
            "\t\"mqtt_server_password\": \"secret\",\n\t\"mqtt_client_id_prefix\": \"adax\",\n"
            "\t\"info_file\": \"\",\n\t\"log_file\": \"/tmp/adax.log\",\n\t\"log_level\": \"info\",\n"
            "\t\"log_format\": \"text\",\n\t\"configured_at\": \"\",\n\t\"poll_time_min\": \"10\",\n"
            "\t\"user\": 0,\n\t\"errors\": \"none\",\n\t\"configuration\": {\n\t\t\"users\": null\n\t},\n"
            "\t\"state\": {\n\t\t\"users\": null\n\t}\n}");

  auto service = Open();
  ASSERT_TRUE(service);
  auto shown = service->JsonWithoutPassword();
  ASSERT_TRUE(shown.ok());
  EXPECT_FALSE(shown->contains("mqtt_server_password"));
  // The 14 keys of the record less the password.
  EXPECT_EQ(shown->size(), 13u);
  // The record's own key order is kept. Sorted keys would put "configuration" first.
  EXPECT_EQ(shown->begin().key(), "mqtt_server_uri");
}

// What a load warns of: unknown keys (with the key they resemble) and the
// stored values the adapter replaces, each naming key, value and what is used;
// a number for the poll interval is taken as its decimal text.
TEST_F(ConfigServiceTest, LoadWarningsNameKeyValueAndReplacement) {
  // Stays in place for all rows; each row replaces only the data file.
  Write("defaults/config.json", kDefaults);
  struct Case {
    const char* label;
    const char* data;
    // The stored text is held unchanged even when a warning names a replacement: 20 is still read
    // back as "20" although the warning says 15 is used.
    std::string poll_time;               // as held after the load
    std::vector<std::string> warnings;   // {data} stands for the data file's path
  };
  const std::string data = (dir_ / "data" / "config.json").string();
  // Out of range goes to the nearer end (20 to 15, 2 to 5), while text that is no whole number
  // goes to 5, a leading blank included. Log levels match in any case, but log formats do not:
  // "WARN" passes and "JSON" is warned of. Unknown keys are reported in alphabetical order, not in
  // the order of the file, where mqtt_sever_uri comes first.
  for (const Case& c : std::vector<Case>{
           {"clean", R"({"poll_time_min":"7"})", "7", {}},
           {"number_poll_time", R"({"poll_time_min":7})", "7", {}},
           {"number_poll_time_out_of_range", R"({"poll_time_min":20})", "20",
            {"poll_time_min \"20\" is outside 5..15; 15 is used instead"}},
           {"fraction_poll_time", R"({"poll_time_min":10.5})", "10.5",
            {"poll_time_min \"10.5\" is not a whole number of minutes; 5 is used instead"}},
           {"text_poll_time", R"({"poll_time_min":"abc"})", "abc",
            {"poll_time_min \"abc\" is not a whole number of minutes; 5 is used instead"}},
           {"blank_poll_time", R"({"poll_time_min":" 7"})", " 7",
            {"poll_time_min \" 7\" is not a whole number of minutes; 5 is used instead"}},
           {"low_poll_time", R"({"poll_time_min":"2"})", "2",
            {"poll_time_min \"2\" is outside 5..15; 5 is used instead"}},
           {"log_level", R"({"log_level":"verbose"})", "10",
            {"log_level \"verbose\" is not a log level (panic, fatal, error, warn, warning, info, debug, trace); "
             "debug is used instead"}},
           {"log_level_any_case", R"({"log_level":"WARN"})", "10", {}},
           {"log_format", R"({"log_format":"JSON"})", "10",
            {"log_format \"JSON\" is neither \"json\" nor \"text\"; text is used instead"}},
           {"unknown_keys", R"({"mqtt_sever_uri":"tcp://x:1","colour":"red"})", "10",
            {"storage: unknown key \"colour\" in " + data + "; it is ignored",
             "storage: unknown key \"mqtt_sever_uri\" in " + data + " (did you mean \"mqtt_server_uri\"?); it is ignored"}},
       }) {
    Write("data/config.json", c.data);
    auto service = Open();
    ASSERT_TRUE(service) << c.label;
    EXPECT_EQ(service->GetPollTimeMin(), c.poll_time) << c.label;
    // Whole lists are compared, so an additional warning or another order fails the row, and the
    // sound rows must give none.
    EXPECT_EQ(service->LoadWarnings(), c.warnings) << c.label;
  }
  // The file keeps the form it was written in; a save writes the text.
  Write("data/config.json", R"({"poll_time_min":7})");
  auto service = Open();
  ASSERT_TRUE(service);
  EXPECT_EQ(Read("data/config.json"), R"({"poll_time_min":7})");
  // The user was 0 from the defaults, so 3 is a real change; setting the held value would save
  // nothing and leave the number in the file.
  ASSERT_TRUE(service->SetUserID(3).ok());
  EXPECT_EQ(DataFile()["poll_time_min"], "7");
}

// No defaults are written here, so there is no lower layer to run on. That is why text that cannot
// be parsed ends the load, whereas with sound defaults the service would start on them.
TEST_F(ConfigServiceTest, UnreadableFilesFailConstruction) {
  struct Case {
    const char* label;
    const char* data;  // nullptr: a directory named like the data file
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"not_json", "mqtt_server_uri=x", "cannot unmarshal a configuration file from path"},
           {"empty", "", "cannot unmarshal a configuration file from path"},
           {"poll_time_as_bool", R"({"poll_time_min":true})",
            "cannot unmarshal bool into field poll_time_min of type string"},
           {"user_as_text", R"({"user":"12"})", "cannot unmarshal string into field user of type int32"},
           {"user_fraction", R"({"user":1.5})", "cannot unmarshal number 1.5 into field user of type int32"},
           {"state_wrong_shape", R"({"state":{"users":[{"homes":[{"rooms":[{"temperature":"warm"}]}]}]}})",
            "field state.users.homes.rooms.temperature of type int32"},
           {"top_level_array", "[]", "cannot unmarshal array into a value of type Config"},
           {"directory", nullptr, "storage: no configuration files were found at paths: "},
       }) {
    // Clears what the last row left. A directory standing in the data file's place would otherwise
    // block the next write.
    fs::remove_all(dir_ / "data");
    if (c.data != nullptr) {
      Write("data/config.json", c.data);
    } else {
      // A directory is not taken for a configuration file, so this row gets the same error as a
      // missing file.
      fs::create_directories(dir_ / "data" / "config.json");
    }
    auto service = adapter::NewConfigService(dir_.string());
    ASSERT_FALSE(service.ok()) << c.label;
    EXPECT_THAT(service.error().text(), StartsWith("storage: ")) << c.label;
    EXPECT_THAT(service.error().text(), HasSubstr(c.error)) << c.label;
  }
}

// A restart on a work directory with a bad data file (the defaults sound):
// what it runs on, what it warns of, and which files there are after its
// first save. A value of the wrong type runs on a sound backup only, and the
// refused file is kept aside, never made the backup; without a backup the
// start fails with the wrong type (status 78).
TEST_F(ConfigServiceTest, ARestartOnABadDataFileRunsOnWhatItsLayersGive) {
  struct Case {
    const char* label;
    const char* data;
    const char* backup;  // nullptr: none
    bool starts;
    std::int32_t user;              // as loaded
    const char* poll_time;          // as loaded
    std::vector<std::string> warn;  // each in a load warning
    bool kept;                      // the data file is kept as config.json.rejected-1 at the first save
  };
  const std::string sound = R"({"user":7,"poll_time_min":"8"})";
  // The kind of damage decides. Text that cannot be parsed falls through to the defaults when
  // there is no backup (user 0, interval 10), but a wrong type in the data file or in the backup
  // it falls back to stops the start, sound defaults or not. In wrong_type_after_a_good_key the
  // interval is 10 from the defaults, since the backup has none and the refused file's 12 is
  // dropped.
  for (const Case& c : std::vector<Case>{
           {"wrong_type_no_backup", R"({"user":"12"})", nullptr, false, 0, "", {}, false},
           {"wrong_type_sound_backup", R"({"user":"12"})", sound.c_str(), true, 7, "8",
            {"falling back to last backup: ", "cannot unmarshal string into field user of type int32",
             "is kept as " + (dir_ / "data/config.json.rejected-1").string()},
            true},
           // Nothing of the refused file stays: its poll interval neither.
           {"wrong_type_after_a_good_key", R"({"poll_time_min":"12","user":"x"})", R"({"user":7})", true, 7, "10",
            {"falling back to last backup: "}, true},
           {"wrong_type_backup_unparsable", R"({"user":"12"})", R"({"user":)", false, 0, "", {}, false},
           {"unparsable_no_backup", R"({"user":)", nullptr, true, 0, "10", {"falling back to defaults: "}, false},
           {"unparsable_backup_of_wrong_type", R"({"user":)", R"({"user":[]})", false, 0, "", {}, false},
       }) {
    SCOPED_TRACE(c.label);
    // Clears the backup and the rejected copy of the row before; either one would change the next
    // load or the checks on which files exist.
    fs::remove_all(dir_);
    Write("defaults/config.json", kDefaults);
    Write("data/config.json", c.data);
    if (c.backup != nullptr) Write("data/config.json.bak", c.backup);

    auto loaded = adapter::NewConfigService(dir_.string());
    if (!c.starts) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(storage::IsWrongType(loaded.error())) << loaded.error().text();
      // A start that fails leaves the data file as it was, so whoever runs the adapter can still
      // mend it.
      EXPECT_EQ(Read("data/config.json"), c.data);
      EXPECT_FALSE(fs::exists(dir_ / "data/config.json.rejected-1"));
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    adapter::Service& service = **loaded;
    EXPECT_EQ(service.GetUserID(), c.user);
    EXPECT_EQ(service.GetPollTimeMin(), c.poll_time);
    const std::vector<std::string> warnings = service.LoadWarnings();
    // Looks for each text in some warning; other warnings may be there too.
    for (const auto& text : c.warn) EXPECT_THAT(warnings, testing::Contains(HasSubstr(text))) << text;

    // The refused file is put aside by the first save, not by the load, so a real change is needed
    // here. The value 9 differs from the users loaded in the rows, 7 and 0.
    ASSERT_TRUE(service.SetUserID(9).ok());
    EXPECT_EQ(DataFile()["user"], 9);
    EXPECT_EQ(fs::exists(dir_ / "data/config.json.rejected-1"), c.kept);
    if (c.kept) {
      EXPECT_EQ(Read("data/config.json.rejected-1"), c.data);
      // An ordinary save makes the previous data file the backup. Here that would replace the
      // sound backup with the refused file, so the backup must be unchanged.
      EXPECT_EQ(Read("data/config.json.bak"), c.backup);
    }
  }
}

TEST_F(ConfigServiceTest, NoFilesFailConstruction) {
  auto service = adapter::NewConfigService(dir_.string());
  ASSERT_FALSE(service.ok());
  // Both paths that were tried are named, the data file first.
  EXPECT_EQ(service.error().text(), "storage: no configuration files were found at paths: " +
                                        (dir_ / "data" / "config.json").string() + ", " +
                                        (dir_ / "defaults" / "config.json").string());
}

TEST_F(ConfigServiceTest, PollTimeIsClamped) {
  Write("defaults/config.json", kDefaults);
  auto service = Open();
  ASSERT_TRUE(service);
  struct Case {
    std::int32_t given;
    const char* stored;
    const char* log;  // nullptr: no line
  };
  // The limits 5 and 15 are themselves accepted without a log line. Rows share one service: -1
  // stores "5", so the next row's 5 is already held and the file still shows "5" from the save
  // before.
  for (const Case& c : std::vector<Case>{
           {3, "5", "invalid poll time value: [3 minutes]. setting the poll interval to [5 minutes]"},
           {20, "15", "invalid poll time value: [20 minutes]. setting the poll interval to [15 minutes]"},
           {-1, "5", "invalid poll time value: [-1 minutes]. setting the poll interval to [5 minutes]"},
           {5, "5", nullptr},
           {15, "15", nullptr},
           {9, "9", nullptr},
       }) {
    // Without this, the line logged for an earlier row would make the check for no line fail in a
    // later one.
    log_->Clear();
    // A clamped value still counts as success; only the log tells that another interval was
    // stored.
    ASSERT_TRUE(service->SetPollTimeMin(c.given).ok()) << c.given;
    EXPECT_EQ(service->GetPollTimeMin(), c.stored) << c.given;
    EXPECT_EQ(DataFile()["poll_time_min"], c.stored) << c.given;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_->Contains(c.log)) << c.given;
    } else {
      EXPECT_FALSE(log_->Contains("invalid poll time value")) << c.given;
    }
  }
}

// A setter given a new value stamps and saves the whole record; one given the
// value already held (compared as values) writes nothing and keeps the stamp.
TEST_F(ConfigServiceTest, SettersStampAndSaveOnlyRealChanges) {
  Write("defaults/config.json", kDefaults);
  Write("data/config.json", R"({"configured_at":"2000-01-01T00:00:00Z","poll_time_min":"7","user":4,"state":)" +
                                std::string(kStoredState) + R"(,"configuration":{"users":[{"id":3,"status":"ok"}]}})");
  auto service = Open();
  ASSERT_TRUE(service);
  const auto state = cloud::ReadJson<cloud::StateResponse>(kStoredState);
  ASSERT_TRUE(state.ok());
  cloud::StateResponse other_state = *state;
  // One number deep in the tree changes, 2150 to 1900, so the setter notices it only if it
  // compares the records all the way down.
  other_state.Users->at(0).Homes->at(0).Rooms->at(0).TargetTemperature = 1900;
  cloud::ConfigurationResponse configuration;
  // The empty third member equals the loaded user, whose JSON has no homes key; a save writes it
  // as "homes": null.
  configuration.Users = std::vector<cloud::ConfigurationUser>{{3, "ok", {}}};
  cloud::ConfigurationResponse other_configuration;
  other_configuration.Users = std::vector<cloud::ConfigurationUser>{{8, "ok", {}}};

  nlohmann::json other_state_json = nlohmann::json::parse(kStoredState);
  other_state_json["users"][0]["homes"][0]["rooms"][0]["targetTemperature"] = 1900;
  // A store within the session, seen as a plain status.
  const auto in_session = [](const base::Result<bool>& stored) -> base::Status {
    if (!stored) return stored.error();
    // A refused store is a successful result holding false, and it writes nothing either. Turned
    // into an error here, it cannot pass for an unchanged value in the rows that expect no write.
    if (!*stored) return base::Error("refused as of another session");
    return {};
  };

  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  // Taken before the rows run, because the one that sets user 77 starts a new session.
  const std::uint64_t session = service->Session();
  struct Case {
    const char* label;
    std::function<base::Status()> set;
    const char* key;
    nlohmann::json stored;  // null: nothing may be written
  };
  // A default-constructed json value is null, the mark for a row that must not write.
  const nlohmann::json unchanged;
  // Order matters, as rows build on one service: the interval goes from 7 to 15, and then 30 is
  // clamped to the 15 already held. The state and configuration rows come after the user has
  // changed to 77 and still find the loaded records, so a new user id alone does not clear them.
  for (const Case& c : std::vector<Case>{
           {"poll_time_same", [&] { return service->SetPollTimeMin(7); }, "poll_time_min", unchanged},
           {"poll_time", [&] { return service->SetPollTimeMin(15); }, "poll_time_min", "15"},
           {"poll_time_clamped_to_same", [&] { return service->SetPollTimeMin(30); }, "poll_time_min", unchanged},
           {"user_same", [&] { return service->SetUserID(4); }, "user", unchanged},
           {"user", [&] { return service->SetUserID(77); }, "user", 77},
           {"log_level_same", [&] { return service->SetLogLevel("info"); }, "log_level", unchanged},
           {"log_level_unvalidated", [&] { return service->SetLogLevel("loud"); }, "log_level", "loud"},
           {"state_same", [&] { return service->SetAdaxState(*state); }, "state", unchanged},
           {"state_same_in_session",
            [&] { return in_session(service->SetAdaxStateIn(service->Session(), *state)); }, "state", unchanged},
           {"state", [&] { return service->SetAdaxState(other_state); }, "state", other_state_json},
           {"configuration_same", [&] { return service->SetAdaxConfiguration(configuration); }, "configuration",
            unchanged},
           {"configuration_same_in_session",
            [&] { return in_session(service->SetAdaxConfigurationIn(service->Session(), configuration)); },
            "configuration", unchanged},
           {"configuration", [&] { return service->SetAdaxConfiguration(other_configuration); }, "configuration",
            nlohmann::json::parse(R"({"users":[{"id":8,"status":"ok","homes":null}]})")},
       }) {
    // A save writes the whole record, so this one-key file survives only if nothing was saved. The
    // service works from memory and does not notice the swap.
    const std::string marker = R"({"configured_at":"2000-01-01T00:00:00Z"})";
    Write("data/config.json", marker);
    Write("data/config.json.bak", "backup before");
    // Taken anew for each row, because the rows that save move the stamp on.
    const std::string held_stamp = service->Snapshot().ConfiguredAt;
    ASSERT_TRUE(c.set().ok()) << c.label;
    if (c.stored.is_null()) {
      EXPECT_EQ(Read("data/config.json"), marker) << c.label;
      EXPECT_EQ(Read("data/config.json.bak"), "backup before") << c.label;
      EXPECT_EQ(service->Snapshot().ConfiguredAt, held_stamp) << c.label;
      continue;
    }
    const nlohmann::json file = DataFile();
    EXPECT_EQ(file[c.key], c.stored) << c.label;
    const std::string at = file["configured_at"];
    EXPECT_TRUE(std::regex_match(at, stamp)) << c.label << ": " << at;
    // The stamp in memory and the one in the file must be the same, not merely both recent.
    EXPECT_EQ(service->Snapshot().ConfiguredAt, at) << c.label;
    // The file is the whole record, not just the changed field.
    EXPECT_EQ(file["mqtt_server_username"], "user") << c.label;
    // The backup holds the file as it was before this save.
    EXPECT_EQ(Read("data/config.json.bak"), marker) << c.label;
  }
  EXPECT_NE(service->Session(), session);
  EXPECT_EQ(service->GetAdaxState(), other_state);
  EXPECT_EQ(service->GetAdaxConfiguration(), other_configuration);
  EXPECT_EQ(service->GetLogLevel(), "loud");
  EXPECT_EQ(service->GetPollTimeMin(), "15");
}

// Only what belongs to the login is reset: the user to -1, the poll interval to 5 and both cloud
// records to null. Broker and log settings stay, so the adapter can still connect afterwards.
TEST_F(ConfigServiceTest, LogoutClearsUserAndCloudRecords) {
  Write("defaults/config.json", kDefaults);
  Write("data/config.json", R"({"user":12,"poll_time_min":"12","configuration":{"users":[{"id":12}]},"state":)" +
                                std::string(kStoredState) + "}");
  auto service = Open();
  ASSERT_TRUE(service);
  service->Logout();

  const nlohmann::json file = DataFile();
  EXPECT_EQ(file["user"], -1);
  // Neither the stored 12 nor the 10 of the defaults: a logout sets the interval to the lower
  // limit.
  EXPECT_EQ(file["poll_time_min"], "5");
  EXPECT_EQ(file["configuration"], nlohmann::json::parse(R"({"users":null})"));
  EXPECT_EQ(file["state"], nlohmann::json::parse(R"({"users":null})"));
  EXPECT_EQ(file["errors"], "none");
  EXPECT_EQ(file["mqtt_server_uri"], "tcp://127.0.0.1:1883");
  EXPECT_EQ(file["mqtt_server_password"], "secret");
  EXPECT_EQ(file["log_level"], "info");
  EXPECT_NE(file["configured_at"], "");
  EXPECT_EQ(service->GetUserID(), -1);
  EXPECT_FALSE(service->GetAdaxState().IsValid());
  // A save that fails during a logout shows in the log, so the absence of that line is checked.
  EXPECT_FALSE(log_->Contains("could not save configuration"));
}

TEST_F(ConfigServiceTest, LogoutWhenLoggedOutWritesNothing) {
  Write("defaults/config.json", kDefaults);
  // Already what a logout would leave: user -1, interval 5 and, from the defaults, no cloud
  // records. Nothing differs, so there is nothing to stamp or save.
  Write("data/config.json", R"({"user":-1,"poll_time_min":"5","configured_at":"2000-01-01T00:00:00Z"})");
  auto service = Open();
  ASSERT_TRUE(service);
  const std::string before = Read("data/config.json");
  const std::uint64_t session = service->Session();
  service->Logout();
  EXPECT_EQ(Read("data/config.json"), before);
  // A save would have left the previous file as a backup, so its absence is a second sign that
  // none took place.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "config.json.bak"));
  EXPECT_EQ(service->Snapshot().ConfiguredAt, "2000-01-01T00:00:00Z");
  // Still a new session: work fetched before the logout is refused.
  EXPECT_NE(service->Session(), session);
}

// Login and logout start a new session; a record fetched in an earlier one is
// refused and the file keeps what the logout wrote.
TEST_F(ConfigServiceTest, StoresOfAnEndedSessionAreRefused) {
  Write("defaults/config.json", kDefaults);
  auto service = Open();
  ASSERT_TRUE(service);
  const auto state = cloud::ReadJson<cloud::StateResponse>(kStoredState);
  ASSERT_TRUE(state.ok());
  cloud::ConfigurationResponse configuration;
  configuration.Users = std::vector<cloud::ConfigurationUser>{cloud::ConfigurationUser{12, "ok", {}}};

  const std::uint64_t before_login = service->Session();
  ASSERT_TRUE(service->SetUserID(12).ok());
  const std::uint64_t logged_in = service->Session();
  EXPECT_NE(logged_in, before_login);
  // The number from before the login is out of date. The refusal comes back as a successful call
  // with the value false, which lets callers tell it from a failed save.
  auto stored = service->SetAdaxStateIn(before_login, *state);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);
  stored = service->SetAdaxStateIn(logged_in, *state);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored);
  EXPECT_TRUE(DataFile()["state"]["users"].is_array());

  service->Logout();
  EXPECT_NE(service->Session(), logged_in);
  // Tries both kinds of cloud record with the ended session: the state first, then the
  // configuration.
  for (int attempt = 0; attempt < 2; ++attempt) {
    stored = attempt == 0 ? service->SetAdaxStateIn(logged_in, *state)
                          : service->SetAdaxConfigurationIn(logged_in, configuration);
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(*stored);
  }
  // Read from disk, to show that the refused stores did not bring the user's data back after the
  // logout.
  const nlohmann::json file = DataFile();
  EXPECT_EQ(file["user"], -1);
  EXPECT_TRUE(file["state"]["users"].is_null());
  EXPECT_TRUE(file["configuration"]["users"].is_null());
  EXPECT_FALSE(service->GetAdaxState().Users.has_value());
}

TEST_F(ConfigServiceTest, SaveFailureKeepsNewValueInMemory) {
  Write("defaults/config.json", kDefaults);
  Write("data/config.json", R"({"user":12})");
  auto service = Open();
  ASSERT_TRUE(service);
  // Broken only after the load, so that the save is what fails and not the start.
  BreakDataFile();

  const base::Status set = service->SetUserID(99);
  ASSERT_FALSE(set.ok());
  // Only the start of the message is fixed; the reason after the colon is left open.
  EXPECT_THAT(set.error().text(), StartsWith("storage: cannot save a configuration file at path " +
                                             (dir_ / "data" / "config.json").string() + ": "));
  // The new value is not rolled back, so memory and disk differ until a later save succeeds.
  EXPECT_EQ(service->GetUserID(), 99);

  // The data file is still blocked, so this save fails as well; the logout takes effect in memory
  // and the log carries the error.
  service->Logout();
  EXPECT_TRUE(log_->Contains("could not save configuration"));
  EXPECT_TRUE(log_->Contains("storage: cannot save a configuration file at path"));
  EXPECT_EQ(service->GetUserID(), -1);
  EXPECT_EQ(service->GetPollTimeMin(), "5");
}

TEST_F(ConfigServiceTest, ConcurrentSettersLeaveFileMatchingMemory) {
  Write("defaults/config.json", kDefaults);
  auto service = Open();
  ASSERT_TRUE(service);
  {
    // The threads are joined when the vector is destroyed at the end of this block, so the
    // comparison below runs after the last save.
    std::vector<std::jthread> writers;
    for (std::int32_t t = 0; t < 4; ++t) {
      // The thread number is captured by value, since the loop goes on changing t while the
      // threads run.
      writers.emplace_back([&service, t] {
        for (std::int32_t i = 1; i <= 20; ++i) {
          // The four threads use separate ranges, 1 to 20, 101 to 120, 201 to 220 and 301 to 320.
          // No value repeats, so each of the 80 calls is a real change and has to save.
          EXPECT_TRUE(service->SetUserID(t * 100 + i).ok());
          const adapter::Config seen = service->Snapshot();
          // 0 is the user of the defaults and is never set here, so a snapshot taken after a set
          // must show some thread's value.
          EXPECT_NE(seen.UserID, 0);
        }
      });
    }
  }
  // The last save wrote the value that is in memory, in one piece.
  EXPECT_EQ(DataFile()["user"], service->GetUserID());
}

TEST_F(ConfigServiceTest, ServesTheCloudLinkThroughItsStoreInterface) {
  Write("defaults/config.json", kDefaults);
  auto service = Open();
  ASSERT_TRUE(service);
  // From here on the service is used only through the interface that the cloud code sees, so the
  // session check and the clamping must hold there too.
  cloud::ConfigStore& store = *service;
  const auto state = cloud::ReadJson<cloud::StateResponse>(kStoredState);
  ASSERT_TRUE(state.ok());
  const auto stored = store.SetAdaxStateIn(store.Session(), *state);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(*stored);
  ASSERT_TRUE(store.SetPollTimeMin(30).ok());
  EXPECT_EQ(store.GetPollTimeMin(), "15");
  EXPECT_EQ(store.GetAdaxState(), *state);

  // What was stored is what a new service loads.
  auto reopened = Open();
  // The second service starts from the files alone, so equal values show that the state and the
  // clamped interval survive being written and read back.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetAdaxState(), *state);
  EXPECT_EQ(reopened->GetPollTimeMin(), "15");
}

}  // namespace
