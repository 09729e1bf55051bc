// The operator's side of the real adax executable: its command line
// (version, help, mistakes), `--check` on a work directory (what it prints,
// the status it ends with, and that it changes nothing), and a start whose
// log file cannot be written.

#include <gmock/gmock.h>

#include <cstdio>
#include <ostream>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs adax to its end with `args`; the hub information file is `hub_info`.
struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};
Ran RunAdax(const std::vector<std::string>& args, const fs::path& scratch, const fs::path& hub_info) {
  std::vector<std::string> argv{ADAX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  sim::Process adax(argv, {{"ADAX_HUB_INFO_PATH", hub_info.string()}}, scratch);
  Ran r;
  r.status = adax.Wait(30s);
  r.out = adax.Stdout();
  r.err = adax.Stderr();
  return r;
}

// Every entry below `dir` with its content (directories as "<dir>"), to
// show that nothing was created, removed or changed.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // each in standard output
  std::vector<std::string> err;  // each in standard error
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class FrontDoorCommandLine : public ::testing::TestWithParam<CommandCase> {
 protected:
  test_support::TempDir temp_{"adax-cli"};
};

TEST_P(FrontDoorCommandLine, AnswersWithTheStatusAndNamesWhatIsWrong) {
  const CommandCase& c = GetParam();
  const Ran r = RunAdax(c.args, temp_.path(), temp_.path() / "hub.json");
  ASSERT_TRUE(r.status.has_value()) << "still running";
  EXPECT_EQ(*r.status, c.status) << r.err;
  for (const auto& text : c.out) EXPECT_THAT(r.out, HasSubstr(text));
  for (const auto& text : c.err) EXPECT_THAT(r.err, HasSubstr(text));
  // Nothing started: no log line, no work directory touched.
  EXPECT_THAT(r.err, Not(HasSubstr("Starting adax")));
  EXPECT_THAT(r.out, Not(HasSubstr("Work dir")));
}

const std::vector<std::string> kHelpParts = {
    "connects electric heaters",
    "Usage: ",
    "-c DIR",
    "(default \"./\")",
    "--check",
    "--version",
    "DIR/defaults/config.json",
    "DIR/data/config.json.bak",
    "DIR/data/config.json.rejected-N",
    "DIR/defaults/app-manifest.json",
    "DIR/data/adax.lock",
    "/var/lib/velmora/hub/hub.json",
    "log_file",
    "ADAX_HUB_INFO_PATH",
    "ADAX_PARTNER_API_URL",
    "ADAX_HEATER_API_URL",
    "ADAX_INTERNET_CHECK_HOST",
    "Exit status:\n  0 ",
    "\n  1 ",
    "\n  2 ",
    "\n  78 ",
};

INSTANTIATE_TEST_SUITE_P(
    Arguments, FrontDoorCommandLine,
    ::testing::Values(CommandCase{"version", {"--version"}, 0, {"adax 1.1.3\n"}, {}},
                      CommandCase{"help", {"--help"}, 0, kHelpParts, {}},
                      CommandCase{"h", {"-h"}, 0, kHelpParts, {}},
                      CommandCase{"unknown_option", {"--verbose"}, 2, {}, {"unknown option: --verbose", "Usage: "}},
                      CommandCase{"stray_word", {"/some/dir"}, 2, {}, {"unexpected argument: /some/dir", "Usage: "}},
                      CommandCase{"stray_word_after_the_directory",
                                  {"-c", "/some/dir", "again"},
                                  2,
                                  {},
                                  {"unexpected argument: again", "Usage: "}},
                      CommandCase{"missing_directory", {"--check", "-c"}, 2, {}, {"option -c needs a directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --check ---------------------------------------------------------------

enum class Change {
  kNone,
  kDataFile,         // `text` as data/config.json
  kDataFileAndBackup,  // `text` as data/config.json, a sound backup beside it (user 1001)
  kDefaultsFile,     // `text` replaces defaults/config.json
  kManifestDataFile,  // `text` as data/app-manifest.json
  kNoHubInformation, // hub.json removed
  kNoWorkDirectory,  // -c names a directory that does not exist
  kLogFileBlocked,   // log_file under a regular file "plain"
};

struct CheckCase {
  const char* name;
  Change change;
  std::string text;
  int status;
  std::vector<std::string> out;  // each in standard output; {dir} is the work directory
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class FrontDoorCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    auto written = sim::WriteWorkDir(dir_, fs::path(ADAX_SOURCE_DIR) / "defaults",
                                     {{"mqtt_server_uri", "tcp://adax:hunter2@127.0.0.1:1883"}}, "h1");
    ASSERT_TRUE(written.ok()) << written.error().text();
  }
  test_support::TempDir temp_{"adax-check"};
  const fs::path dir_ = temp_.path() / "wd";
};

TEST_P(FrontDoorCheck, PrintsWhatItWouldUseNamesEveryProblemAndChangesNothing) {
  const CheckCase& c = GetParam();
  fs::path work_dir = dir_;
  switch (c.change) {
    case Change::kNone: break;
    case Change::kDataFile: write_file(dir_ / "data/config.json", c.text); break;
    case Change::kDataFileAndBackup:
      write_file(dir_ / "data/config.json", c.text);
      write_file(dir_ / "data/config.json.bak", R"({"user":1001})");
      break;
    case Change::kDefaultsFile: write_file(dir_ / "defaults/config.json", c.text); break;
    case Change::kManifestDataFile: write_file(dir_ / "data/app-manifest.json", c.text); break;
    case Change::kNoHubInformation: fs::remove(sim::HubInfoPath(dir_)); break;
    case Change::kNoWorkDirectory: work_dir = temp_.path() / "nowhere"; break;
    case Change::kLogFileBlocked:
      write_file(dir_ / "plain", "a file");
      write_file(dir_ / "data/config.json", json{{"log_file", (dir_ / "plain/adax.log").string()}}.dump());
      break;
  }
  // A start would make data/ and its lock file there; the check makes neither.
  const auto before = Tree(temp_.path());

  const fs::path scratch = temp_.path().parent_path() / (temp_.path().filename().string() + "-out");
  fs::create_directories(scratch);
  const Ran r = RunAdax({"--check", "-c", work_dir.string()}, scratch, sim::HubInfoPath(dir_));
  fs::remove_all(scratch);

  ASSERT_TRUE(r.status.has_value()) << "still running";
  EXPECT_EQ(*r.status, c.status) << r.out;
  for (std::string text : c.out) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
      text.replace(at, 5, work_dir.string());
    }
    EXPECT_THAT(r.out, HasSubstr(text));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("hunter2")));
  EXPECT_EQ(r.err, "") << "the loads' own lines stay off the output";
  EXPECT_EQ(Tree(temp_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    WorkDirectories, FrontDoorCheck,
    ::testing::Values(
        CheckCase{"good",
                  Change::kNone,
                  "",
                  0,
                  {"work directory: {dir}\n", "broker URI: tcp://adax:***@127.0.0.1:1883\n", "client id: adax_",
                   "log: standard error, level info, format text\n", "poll interval: 5 minutes\n",
                   "user stored: no", "problems: none\n", "a start would go on\n"}},
        CheckCase{"stored_user", Change::kDataFile, R"({"user":1001})", 0, {"user stored: yes (user 1001)"}},
        CheckCase{"unknown_key",
                  Change::kDataFile,
                  R"({"mqtt_sever_uri":"tcp://127.0.0.1:1999"})",
                  0,
                  {"warning: storage: unknown key \"mqtt_sever_uri\" in {dir}/data/config.json (did you mean "
                   "\"mqtt_server_uri\"?)",
                   "broker URI: tcp://adax:***@127.0.0.1:1883\n", "a start would go on\n"}},
        CheckCase{"wrong_type",
                  Change::kDataFile,
                  R"({"user":"1001"})",
                  78,
                  {"error: storage: cannot unmarshal a configuration file from path {dir}/data/config.json",
                   "cannot unmarshal string into field user of type int32", "a start would end with exit status 78"}},
        CheckCase{"wrong_type_with_a_sound_backup",
                  Change::kDataFileAndBackup,
                  R"({"user":"1001"})",
                  0,
                  {"warning: storage: failed to read the configuration file at path {dir}/data/config.json, "
                   "falling back to last backup: ",
                   "cannot unmarshal string into field user of type int32",
                   "warning: storage: the refused configuration file at path {dir}/data/config.json is kept as "
                   "{dir}/data/config.json.rejected-1 before a save replaces it\n",
                   "user stored: yes (user 1001)", "a start would go on\n"}},
        CheckCase{"manifest_of_the_wrong_type",
                  Change::kManifestDataFile,
                  R"({"init_flow":"only"})",
                  0,
                  {"warning: storage: failed to read the configuration file at path {dir}/data/app-manifest.json, "
                   "falling back to defaults: ",
                   "into field init_flow of type", "a start would go on\n"}},
        CheckCase{"poll_interval_outside",
                  Change::kDataFile,
                  R"({"poll_time_min":"20"})",
                  0,
                  {"warning: poll_time_min \"20\" is outside 5..15; 15 is used instead",
                   "poll interval: 15 minutes\n"}},
        CheckCase{"poll_interval_not_a_number",
                  Change::kDataFile,
                  R"({"poll_time_min":"10.5"})",
                  0,
                  {"warning: poll_time_min \"10.5\" is not a whole number of minutes; 5 is used instead",
                   "poll interval: 5 minutes\n"}},
        CheckCase{"poll_interval_as_a_number",
                  Change::kDataFile,
                  R"({"poll_time_min":7})",
                  0,
                  {"poll interval: 7 minutes\n", "problems: none\n"}},
        CheckCase{"unknown_log_level",
                  Change::kDataFile,
                  R"({"log_level":"verbose"})",
                  0,
                  {"warning: log_level \"verbose\" is not a log level", "debug is used instead",
                   "level debug"}},
        CheckCase{"unknown_broker_scheme",
                  Change::kDataFile,
                  R"({"mqtt_server_uri":"http://127.0.0.1:1883"})",
                  78,
                  {"error: broker URI \"http://127.0.0.1:1883\" has an unknown scheme \"http\"",
                   "the schemes accepted are tcp://, mqtt://", "a start would end with exit status 78"}},
        CheckCase{"unparsable_defaults",
                  Change::kDefaultsFile,
                  "{ not json",
                  78,
                  {"error: storage: cannot unmarshal a configuration file from path {dir}/defaults/config.json"}},
        CheckCase{"torn_data_file_falls_back",
                  Change::kDataFile,
                  R"({"user":)",
                  0,
                  {"warning: storage: failed to read the configuration file at path {dir}/data/config.json, "
                   "falling back to defaults"}},
        CheckCase{"log_file_cannot_be_made",
                  Change::kLogFileBlocked,
                  "",
                  0,
                  {"warning: log file {dir}/plain/adax.log cannot be made: {dir}/plain is not a directory; the log "
                   "would go to standard error",
                   "a start would go on\n"}},
        CheckCase{"no_hub_information",
                  Change::kNoHubInformation,
                  "",
                  1,
                  {"error: info loader: failed to load info file at path", "a start would end with exit status 1"}},
        CheckCase{"no_work_directory",
                  Change::kNoWorkDirectory,
                  "",
                  78,
                  {"error: storage: no configuration files were found at paths: {dir}/data/config.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A start -----------------------------------------------------------------

// A data file with a value of the wrong type: without a backup the start
// ends with the configuration status (78) before the broker is tried and the
// file stays as it is; with a sound backup the adapter runs on the backup and
// keeps the refused file aside before its first save replaces it. (An
// unparsable file and an unknown broker scheme: the Hub and Robustness
// suites; the broker's absence, status 1: the run sequence's tests, with
// short retries.)
TEST_F(Hub, AConfigurationOfTheWrongTypeRunsOnASoundBackupOrEndsWithStatus78) {
  const std::string refused = R"({"user":"1001"})";
  const fs::path data = dir_ / "data/config.json";
  const fs::path kept = dir_ / "data/config.json.rejected-1";
  for (const bool with_backup : {false, true}) {
    SCOPED_TRACE(with_backup);
    fs::remove(data.string() + ".bak");
    write_file(data, refused);
    const std::string backup = json{{"user", kUser}}.dump();
    if (with_backup) write_file(data.string() + ".bak", backup);
    StartAdapter();
    if (!with_backup) {
      const std::optional<int> status = adax_->Wait(20s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 78);
      const std::string err = adax_->Stderr();
      EXPECT_THAT(err, HasSubstr("<main> loading adapter configuration"));
      EXPECT_THAT(err, HasSubstr(data.string()));
      EXPECT_THAT(err, HasSubstr("cannot unmarshal string into field user of type int32"));
      EXPECT_THAT(err, Not(HasSubstr("Connecting to MQTT broker")));
      EXPECT_EQ(read_file(data), refused);
      EXPECT_FALSE(fs::exists(kept));
      adax_.reset();
      continue;
    }
    // The user of the backup polls; storing the state is the first save.
    ASSERT_TRUE(WaitForLog("storage: kept the refused configuration file at path " + data.string() + " as " +
                           kept.string()));
    ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
    const std::string err = adax_->Stderr();
    EXPECT_THAT(err, HasSubstr("storage: failed to read the configuration file at path " + data.string() +
                               ", falling back to last backup"));
    EXPECT_THAT(err, HasSubstr("cannot unmarshal string into field user of type int32"));
    EXPECT_TRUE(adax_->Running());
    EXPECT_EQ(read_file(kept), refused);
    EXPECT_THAT(err, HasSubstr("storage: the refused configuration file at path " + data.string() +
                               " is kept as " + kept.string() + " before a save replaces it"));
    // The refused file never becomes the backup; later saves refresh it as usual.
    EXPECT_EQ(json::parse(read_file(data.string() + ".bak")).value("user", 0), kUser);
    EXPECT_EQ(StoredConfig().value("user", 0), kUser);
  }
}

// A manifest data file of the wrong type is passed over for the installed
// manifest: the hub still gets its answer, and the log names file and key.
TEST_F(Hub, AManifestOfTheWrongTypeFallsBackToTheInstalledOne) {
  const fs::path data = dir_ / "data/app-manifest.json";
  write_file(data, R"({"init_flow": "only"})");
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  auto uid = SendApp("cmd.app.get_manifest", "string", "manifest_state");
  auto reply = ReplyTo(uid, "evt.app.manifest_report");
  ASSERT_TRUE(reply.has_value()) << "no manifest";
  const json installed = json::parse(read_file(dir_ / "defaults/app-manifest.json"));
  EXPECT_EQ((*reply)["val"]["init_flow"], installed["init_flow"]);
  const std::string err = adax_->Stderr();
  EXPECT_THAT(err, HasSubstr("storage: failed to read the configuration file at path " + data.string() +
                             ", falling back to defaults"));
  EXPECT_THAT(err, HasSubstr("into field init_flow of type"));
  EXPECT_EQ(read_file(data), R"({"init_flow": "only"})");
}

// The first lines say who and where; the password never shows.
TEST_F(Hub, TheFirstLinesNameVersionWorkDirectoryBrokerAndLogSettings) {
  const std::string uri = broker_->Uri();
  const std::string with_user = "tcp://adax:hunter2@" + uri.substr(uri.find("://") + 3);
  write_file(dir_ / "data/config.json", json{{"mqtt_server_uri", with_user}}.dump());
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> log settings"));
  const std::string err = adax_->Stderr();
  const auto first_line_end = err.find('\n');
  EXPECT_THAT(err.substr(0, first_line_end), HasSubstr("version\x1b[0m=1.1.3"));
  const auto work_dir = err.find("<main> work directory : " + dir_.string());
  const auto broker = err.find("<main> broker URI: tcp://adax:***@");
  const auto log = err.find("<main> log settings");
  EXPECT_LT(first_line_end, work_dir);
  EXPECT_LT(work_dir, broker);
  EXPECT_LT(broker, log);
  EXPECT_THAT(err, Not(HasSubstr("hunter2")));
}

// A log file whose directory cannot be made: one warning on standard error
// names the file and the reason, and the log goes on there.
TEST_F(Hub, ALogFileThatCannotBeWrittenFallsBackToStandardError) {
  write_file(dir_ / "plain", "a file, not a directory");
  const fs::path log = dir_ / "plain" / "adax.log";
  write_file(dir_ / "data/config.json", json{{"log_file", log.string()}}.dump());
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  const std::string err = adax_->Stderr();
  EXPECT_EQ(Occurrences(err, "Failed to write to log " + log.string() + ", logging to standard error"), 1u) << err;
  EXPECT_THAT(err, HasSubstr("is not a directory"));
  EXPECT_THAT(err, HasSubstr("--------------Starting adax----------------"));
  EXPECT_EQ(read_file(dir_ / "plain"), "a file, not a directory");
}

}  // namespace
}  // namespace e2e
