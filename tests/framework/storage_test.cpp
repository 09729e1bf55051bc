#include "framework/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "base/record_decoding.hpp"
#include "base/logger.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace sample {

// A record nested inside another one. It lets the cases check that a nested object is merged key
// by key and that an error names the nested field by its dotted path, as in limits.low.
struct Limits {
  std::int32_t low = 0;
  std::int32_t high = 0;
};

void DecodeRecord(const nlohmann::json& j, Limits& v) {
  base::DecodeField(j, "low", v.low);
  base::DecodeField(j, "high", v.high);
}

// A small record with the field kinds a stored record has.
struct Record : storage::Record {
  std::string name;
  std::int32_t count = 0;
  // No value and an empty list are different states: the first is written as null, the second as
  // [].
  std::optional<std::vector<std::string>> tags;
  Limits limits;
  double ratio = 0;

  base::Status Overlay(const nlohmann::json& doc) override {
    try {
      if (doc.is_null()) return {};
      if (!doc.is_object()) throw base::DecodeError(base::DescribeValue(doc), "Record");
      base::DecodeField(doc, "name", name);
      base::DecodeField(doc, "count", count);
      base::DecodeField(doc, "tags", tags);
      base::DecodeField(doc, "limits", limits);
      base::DecodeField(doc, "ratio", ratio);
    } catch (const std::exception& e) {
      return base::Error(e.what());
    }
    return {};
  }

  std::function<void()> Checkpoint() override {
    return [this, kept = *this]() { *this = kept; };
  }

  base::Result<nlohmann::ordered_json> ToJson() const override {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = name;
    j["count"] = count;
    j["tags"] = base::EncodeList(tags);
    j["limits"] = {{"low", limits.low}, {"high", limits.high}};
    j["ratio"] = ratio;
    return j;
  }
};

}  // namespace sample

namespace {

using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Replaces each occurrence of one text. The search goes on behind the inserted text, so a
// replacement that contains the searched text is not expanded again. The searched text must not be
// empty, since that matches at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A file's situation in a case: absent, a directory, a FIFO, a character
// device (a link to /dev/zero), a socket of that name, or text.
constexpr const char* kDir = "<directory>";
constexpr const char* kFifo = "<fifo>";
constexpr const char* kDevice = "<device>";
constexpr const char* kSocket = "<socket>";

// Puts `content` at `path` as a case describes it.
void Place(const std::optional<std::string>& content, const fs::path& path) {
  if (!content) return;
  if (*content == kDir) {
    fs::create_directories(path);
    return;
  }
  fs::create_directories(path.parent_path());
  if (*content == kFifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0) << path;
  } else if (*content == kDevice) {
    fs::create_symlink("/dev/zero", path);
  } else if (*content == kSocket) {
    ASSERT_TRUE(test_support::make_socket_file(path)) << path;
  } else {
    write_file(path, *content);
  }
}

struct LoadCase {
  const char* label;
  std::optional<std::string> defaults;
  std::optional<std::string> data;
  std::optional<std::string> backup;
  bool has_defaults_path;
  // Expected outcome; {data}, {backup} and {defaults} stand for the paths.
  std::string error;  // empty: Load succeeds
  std::string name;
  std::int32_t count;
  std::string log;  // empty: no storage line is logged
  storage::Use use = storage::Use::kSaved;
};
// The case prints as its label in the test output.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

const std::string kDefaults = R"({"name":"from-defaults","count":1})";
const std::string kData = R"({"count":2})";
const std::string kBackup = R"({"count":3})";
const std::string kCorrupt = R"({"count":)";
// Whole JSON, one byte past the file size limit.
const std::string kOversized = [] {
  const std::string head = R"({"count":9)";
  return head + std::string(base::kMaxFileBytes - head.size(), ' ') + "}";
}();

class StorageLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(StorageLoadTest, LayersFilesAndFallsBack) {
  const LoadCase& c = GetParam();
  TempDir dir("adax-storage");
  storage::Paths paths = storage::MakePaths(dir.path().string(), "config.json");
  if (!c.has_defaults_path) paths.defaults.clear();
  Place(c.defaults, storage::MakePaths(dir.path().string(), "config.json").defaults);
  Place(c.data, paths.data);
  Place(c.backup, paths.backup);
  ASSERT_FALSE(HasFatalFailure());
  auto expand = [&](std::string text) {
    text = Replace(text, "{data}", paths.data);
    text = Replace(text, "{backup}", paths.backup);
    return Replace(text, "{defaults}", storage::MakePaths(dir.path().string(), "config.json").defaults);
  };

  LogCapture log;
  sample::Record record;
  record.name = "untouched";
  auto store = storage::NewAt(record, paths, c.use);
  const base::Status loaded = store->Load();

  if (c.error.empty()) {
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  } else {
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().text(), HasSubstr(expand(c.error)));
  }
  EXPECT_EQ(record.name, c.name);
  EXPECT_EQ(record.count, c.count);
  if (c.log.empty()) {
    EXPECT_FALSE(log.sink().Contains("storage:"));
  } else {
    EXPECT_TRUE(log.sink().Contains(expand(c.log))) << ::testing::PrintToString(log.sink().Entries());
  }
  EXPECT_EQ(&store->Model(), &record);
  // Loading never writes.
  if (!c.data) {
    EXPECT_FALSE(fs::exists(paths.data));
  }
  if (!c.backup) {
    EXPECT_FALSE(fs::exists(paths.backup));
  }
  EXPECT_FALSE(fs::exists(storage::RejectedPath(paths, 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Situations, StorageLoadTest,
    ::testing::Values(
        LoadCase{"only_defaults", kDefaults, {}, {}, true, "", "from-defaults", 1, ""},
        LoadCase{"data_over_defaults", kDefaults, kData, {}, true, "", "from-defaults", 2, ""},
        LoadCase{"data_without_defaults", {}, kData, {}, true, "", "untouched", 2, ""},
        LoadCase{"corrupt_data_valid_backup", kDefaults, kCorrupt, kBackup, true, "", "from-defaults", 3,
                 "storage: failed to read the configuration file at path {data}, falling back to last backup"},
        LoadCase{"corrupt_data_backup_without_defaults", {}, kCorrupt, kBackup, true, "", "untouched", 3,
                 "falling back to last backup"},
        LoadCase{"corrupt_data_no_backup", kDefaults, kCorrupt, {}, true, "", "from-defaults", 1,
                 "storage: failed to read the configuration file at path {data}, falling back to defaults"},
        LoadCase{"corrupt_data_alone", {}, kCorrupt, {}, true,
                 "storage: cannot unmarshal a configuration file from path {data} with contents '{\"count\":': ",
                 "untouched", 0, ""},
        LoadCase{"data_and_backup_corrupt", kDefaults, kCorrupt, "{", true, "", "from-defaults", 1,
                 "cannot unmarshal a configuration file from path {backup} with contents '{'"},
        // A file that parses but holds what the record cannot take is no
        // damage a fall-back repairs: the load ends with it.
        LoadCase{"corrupt_data_backup_of_wrong_type", kDefaults, kCorrupt, "[1]", true,
                 "storage: cannot unmarshal a configuration file from path {backup} with contents '[1]': "
                 "cannot unmarshal array into a value of type Record",
                 "from-defaults", 1, ""},
        LoadCase{"data_and_backup_corrupt_no_defaults", {}, kCorrupt, "[1]", true,
                 "storage: cannot unmarshal a configuration file from path {backup} with contents '[1]': "
                 "cannot unmarshal array into a value of type Record",
                 "untouched", 0, ""},
        LoadCase{"only_backup", {}, {}, kBackup, true,
                 "storage: no configuration files were found at paths: {data}, {defaults}", "untouched", 0, ""},
        LoadCase{"corrupt_defaults", kCorrupt, kData, {}, true,
                 "storage: cannot unmarshal a configuration file from path {defaults}", "untouched", 0, ""},
        LoadCase{"oversized_data_valid_backup", kDefaults, kOversized, kBackup, true, "", "from-defaults", 3,
                 "read {data}: file larger than 8388608 bytes"},
        LoadCase{"data_is_directory", kDefaults, kDir, {}, true, "", "from-defaults", 1, ""},
        LoadCase{"defaults_is_directory", kDir, kData, {}, true, "", "untouched", 2, ""},
        // Nothing that is not a regular file is read, and nothing blocks: a
        // FIFO without a writer would hold an ordinary open for ever.
        LoadCase{"data_is_fifo_valid_backup", kDefaults, kFifo, kBackup, true, "", "from-defaults", 3,
                 "open {data}: not a regular file but a FIFO"},
        LoadCase{"data_is_device_valid_backup", kDefaults, kDevice, kBackup, true, "", "from-defaults", 3,
                 "open {data}: not a regular file but a character device"},
        LoadCase{"data_is_socket_no_backup", kDefaults, kSocket, {}, true, "", "from-defaults", 1,
                 "open {data}: not a regular file but a socket"},
        LoadCase{"corrupt_data_backup_is_fifo", kDefaults, kCorrupt, kFifo, true, "", "from-defaults", 1,
                 "open {backup}: not a regular file but a FIFO"},
        LoadCase{"defaults_is_fifo", kFifo, kData, {}, true,
                 "storage: cannot load a configuration file from path {defaults}: open {defaults}: "
                 "not a regular file but a FIFO",
                 "untouched", 0, ""},
        LoadCase{"empty_data_file", kDefaults, "", {}, true, "", "from-defaults", 1, "falling back to defaults"},
        // A saved record's data file of the wrong type: a sound backup stands
        // in for it, the defaults alone do not. A refused file leaves nothing
        // of itself in the record ("partly").
        LoadCase{"wrong_type_in_data_no_backup_ends_the_load", kDefaults, R"({"name":"partly","count":"x"})", {},
                 true,
                 "storage: cannot unmarshal a configuration file from path {data} with contents "
                 "'{\"name\":\"partly\",\"count\":\"x\"}': cannot unmarshal string into field count of type int32",
                 "from-defaults", 1, ""},
        LoadCase{"wrong_type_in_data_good_backup", kDefaults, R"({"name":"partly","count":"x"})", kBackup, true, "",
                 "from-defaults", 3,
                 "storage: failed to read the configuration file at path {data}, falling back to last backup"},
        LoadCase{"wrong_type_in_data_corrupt_backup", kDefaults, R"({"count":"x"})", kCorrupt, true,
                 "storage: cannot unmarshal a configuration file from path {data} with contents '{\"count\":\"x\"}'",
                 "from-defaults", 1, ""},
        LoadCase{"wrong_type_in_defaults", R"({"name":7})", kData, {}, true,
                 "storage: cannot unmarshal a configuration file from path {defaults}", "untouched", 0, ""},
        // A record only read passes such a file over, layer by layer.
        LoadCase{"read_only_wrong_type_in_data_no_backup", kDefaults, R"({"name":"partly","count":"x"})", {}, true,
                 "", "from-defaults", 1,
                 "storage: failed to read the configuration file at path {data}, falling back to defaults",
                 storage::Use::kReadOnly},
        LoadCase{"read_only_wrong_type_in_data_good_backup", kDefaults, R"({"count":"x"})", kBackup, true, "",
                 "from-defaults", 3, "falling back to last backup", storage::Use::kReadOnly},
        LoadCase{"read_only_backup_of_wrong_type", kDefaults, kCorrupt, R"({"name":"partly","count":[]})", true, "",
                 "from-defaults", 1, "cannot unmarshal array into field count of type int32", storage::Use::kReadOnly},
        LoadCase{"read_only_wrong_type_without_defaults", {}, R"({"count":"x"})", {}, true,
                 "cannot unmarshal string into field count of type int32", "untouched", 0, "",
                 storage::Use::kReadOnly},
        LoadCase{"read_only_wrong_type_in_defaults", R"({"name":7})", kData, {}, true,
                 "storage: cannot unmarshal a configuration file from path {defaults}", "untouched", 0, "",
                 storage::Use::kReadOnly},
        LoadCase{"no_defaults_path_nothing_present", {}, {}, {}, false, "", "untouched", 0, ""},
        LoadCase{"no_defaults_path_corrupt_data", {}, kCorrupt, {}, false,
                 "storage: cannot unmarshal a configuration file from path {data}", "untouched", 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A record that names its keys: a load then names every other key it finds.
struct KeyedRecord : sample::Record {
  std::vector<std::string_view> Keys() const override { return {"name", "count", "tags", "limits", "ratio"}; }
};

TEST(StorageLoad, WarnsOfUnknownKeysAndFallBacksAndFailsOnAWrongType) {
  TempDir dir("adax-storage");
  const storage::Paths paths = storage::MakePaths(dir.path().string(), "config.json");
  write_file(paths.defaults, R"({"name":"d","cont":1,"COUNT":2,"limits":{"lo":1}})");
  write_file(paths.data, R"({"zzz_other":1})");
  KeyedRecord record;
  auto store = storage::NewAt(record, paths);
  LogCapture log;
  ASSERT_TRUE(store->Load().ok());
  EXPECT_EQ(record.count, 2);
  // Keys matched regardless of case are the record's; nested keys are the
  // nested record's business.
  EXPECT_THAT(store->Warnings(),
              ElementsAre("storage: unknown key \"cont\" in " + paths.defaults +
                              " (did you mean \"count\"?); it is ignored",
                          "storage: unknown key \"zzz_other\" in " + paths.data + "; it is ignored"));

  // Outside input: a file of many unknown keys names the first few and
  // counts the rest.
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(100 + i)] = i;
  write_file(paths.data, many.dump());
  ASSERT_TRUE(store->Load().ok());
  ASSERT_EQ(store->Warnings().size(), 18u);  // the defaults' one, 16 named, one count
  EXPECT_EQ(store->Warnings().back(), "storage: 24 more unknown keys in " + paths.data + " are ignored");

  // Each load starts afresh; a fall-back is named with its reason.
  write_file(paths.defaults, R"({"name":"d"})");
  write_file(paths.data, R"({"count":)");
  write_file(paths.backup, R"({"count":3})");
  ASSERT_TRUE(store->Load().ok());
  EXPECT_EQ(record.count, 3);
  ASSERT_EQ(store->Warnings().size(), 1u);
  EXPECT_THAT(store->Warnings()[0], HasSubstr("storage: failed to read the configuration file at path " +
                                              paths.data + ", falling back to last backup: "));

  // A data file of the wrong type that the backup stands in for: the
  // fall-back names the key, and where the refused file is to be kept.
  write_file(paths.data, R"({"count":"3"})");
  write_file(paths.backup, R"({"count":4})");
  ASSERT_TRUE(store->Load().ok());
  EXPECT_EQ(record.count, 4);
  ASSERT_EQ(store->Warnings().size(), 2u);
  EXPECT_THAT(store->Warnings()[0], HasSubstr("falling back to last backup: "));
  EXPECT_THAT(store->Warnings()[0], HasSubstr("cannot unmarshal string into field count of type int32"));
  EXPECT_EQ(store->Warnings()[1], "storage: the refused configuration file at path " + paths.data + " is kept as " +
                                      paths.data + ".rejected-1 before a save replaces it");

  // A parse failure without a fall-back is not a wrong type; a value of the
  // wrong type is.
  std::filesystem::remove(paths.backup);
  std::filesystem::remove(paths.defaults);
  write_file(paths.data, R"({"count":)");
  auto unparsable = store->Load();
  ASSERT_FALSE(unparsable.ok());
  EXPECT_FALSE(storage::IsWrongType(unparsable.error()));
  write_file(paths.data, R"({"count":"3"})");
  auto wrong = store->Load();
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(storage::IsWrongType(wrong.error()));
  EXPECT_THAT(wrong.error().text(), HasSubstr("cannot unmarshal string into field count of type int32"));
  EXPECT_EQ(record.count, 4);
}

TEST(StorageLoad, ClosestKeyNamesOnlyASlip) {
  const std::vector<std::string_view> known = {"mqtt_server_uri", "log_level", "log_file", "user", "state"};
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"mqtt_sever_uri", "mqtt_server_uri"},
      {"MQTT_SERVER_URL", "mqtt_server_uri"},
      {"log_levl", "log_level"},
      {"log_files", "log_file"},
      {"usr", "user"},
      {"states", "state"},
      {"poll_time", ""},
      {"colour", ""},
      {"x", ""},
      {"", ""},
      {std::string(300, 'u'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::ClosestKey(c.key, known), c.want) << c.key;
}

TEST(StorageLoad, ExistenceTestFailureIsAnError) {
  TempDir dir("adax-storage");
  // "data" is a regular file, so the data path cannot be examined.
  write_file(dir.path() / "data", "x");
  write_file(dir.path() / "defaults" / "config.json", kDefaults);
  sample::Record record;
  auto store = storage::New(record, dir.path().string(), "config.json");
  const base::Status loaded = store->Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().text(),
              HasSubstr("storage: cannot verify existence of a configuration file at path " +
                        (dir.path() / "data" / "config.json").string() + ": "));
  ASSERT_NE(loaded.error().cause(), nullptr);
}

TEST(StorageLoad, UnmarshalErrorMasksPasswords) {
  TempDir dir("adax-storage");
  write_file(dir.path() / "data" / "config.json",
             "{\"name\": \"a\", \"mqtt_server_password\" : \"hunter2\", \"Password\":\"s\\\"x\", \"count\": }");
  sample::Record record;
  auto store = storage::New(record, dir.path().string(), "config.json");
  const base::Status loaded = store->Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().text(), HasSubstr("\"name\": \"a\", \"mqtt_server_password\" : \"***\""));
  EXPECT_THAT(loaded.error().text(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(loaded.error().text(), HasSubstr("\"Password\":\"***\", \"count\": }"));
}

// Paths are cleaned as text and need not exist. "a/./b//" becomes a/b/data/config.json, and both
// "./" and an empty directory give a plain relative path with no leading dot.
TEST(StoragePaths, JoinsAndCleans) {
  struct Case {
    std::string workdir, data, backup, defaults;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/app", "/opt/app/data/config.json", "/opt/app/data/config.json.bak", "/opt/app/defaults/config.json"},
           {"/opt/app/", "/opt/app/data/config.json", "/opt/app/data/config.json.bak", "/opt/app/defaults/config.json"},
           {"./", "data/config.json", "data/config.json.bak", "defaults/config.json"},
           {"", "data/config.json", "data/config.json.bak", "defaults/config.json"},
           {"a/./b//", "a/b/data/config.json", "a/b/data/config.json.bak", "a/b/defaults/config.json"},
       }) {
    const storage::Paths p = storage::MakePaths(c.workdir, "config.json");
    EXPECT_EQ(p.data, c.data) << c.workdir;
    EXPECT_EQ(p.backup, c.backup) << c.workdir;
    EXPECT_EQ(p.defaults, c.defaults) << c.workdir;
  }
}

// Gives each save test its own directory and a umask of zero.
class StorageSaveTest : public ::testing::Test {
 protected:
  // With no umask bits in the way, the modes found on disk are exactly those the save asked for,
  // whatever the environment of the test run.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  // Must stay declared before the two paths below, whose initializers use it; members are
  // initialized in declaration order.
  TempDir dir_{"adax-storage"};
  mode_t old_umask_ = 0;
  fs::path data_ = dir_.path() / "data" / "config.json";
  fs::path backup_ = dir_.path() / "data" / "config.json.bak";
};

// Returns the permission bits alone. The structure starts zeroed, so a missing file gives 0, which
// fails a comparison with a real mode.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(StorageSaveTest, FirstSaveCreatesDirectoryAndFileButNoBackup) {
  write_file(dir_.path() / "defaults" / "config.json", R"({"name":"d<&>","tags":["x"],"ratio":0.5})");
  sample::Record record;
  auto store = storage::New(record, dir_.path().string(), "config.json");
  ASSERT_TRUE(store->Load().ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));

  const base::Status saved = store->Save();
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(read_file(data_),
            "{\n\t\"name\": \"d\\u003c\\u0026\\u003e\",\n\t\"count\": 0,\n\t\"tags\": [\n\t\t\"x\"\n\t],\n"
            "\t\"limits\": {\n\t\t\"low\": 0,\n\t\t\"high\": 0\n\t},\n\t\"ratio\": 0.5\n}");
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(Mode(dir_.path() / "data"), 0770u);
  EXPECT_EQ(Mode(data_), 0660u);
}

TEST_F(StorageSaveTest, BackupHoldsContentOfPreviousSave) {
  sample::Record record;
  auto store = storage::New(record, dir_.path().string(), "config.json");
  record.name = "first";
  ASSERT_TRUE(store->Save().ok());
  // The bytes are kept from disk, so that the backup is compared with what was really written and
  // not with a new encoding.
  const std::string first = read_file(data_);
  record.name = "second";
  ASSERT_TRUE(store->Save().ok());
  EXPECT_EQ(read_file(backup_), first);
  EXPECT_THAT(read_file(data_), HasSubstr("second"));
  EXPECT_EQ(Mode(backup_), 0660u);

  // What was saved loads back into a fresh record.
  sample::Record reloaded;
  ASSERT_TRUE(storage::New(reloaded, dir_.path().string(), "config.json")->Load().ok());
  EXPECT_EQ(reloaded.name, "second");
  // The missing list was written as null and must be read back as missing, not as an empty list.
  EXPECT_FALSE(reloaded.tags.has_value());
}

TEST_F(StorageSaveTest, DirectoryThatCannotBeCreatedLeavesFilesUntouched) {
  write_file(dir_.path() / "data", "not a directory");
  sample::Record record;
  const base::Status saved = storage::New(record, dir_.path().string(), "config.json")->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().text(),
              HasSubstr("storage: cannot create a configuration directory at path " + (dir_.path() / "data").string() +
                        ": " + (dir_.path() / "data").string() + " is not a directory"));
  EXPECT_EQ(read_file(dir_.path() / "data"), "not a directory");
}

TEST_F(StorageSaveTest, UnencodableRecordFailsAndWritesNothing) {
  sample::Record record;
  auto store = storage::New(record, dir_.path().string(), "config.json");
  record.name = "good";
  ASSERT_TRUE(store->Save().ok());
  const std::string good = read_file(data_);

  record.ratio = std::numeric_limits<double>::quiet_NaN();
  const base::Status saved = store->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().text(),
              HasSubstr("storage: cannot marshal a configuration file at path " + data_.string() + ": "));
  EXPECT_EQ(read_file(data_), good);
  EXPECT_FALSE(fs::exists(backup_));
}

// A save whose bytes equal the data file's writes neither file: the data file
// keeps its inode and time, and no backup is made of it.
TEST_F(StorageSaveTest, TheSameBytesAgainWriteNothing) {
  sample::Record record;
  auto store = storage::New(record, dir_.path().string(), "config.json");
  record.name = "first";
  ASSERT_TRUE(store->Save().ok());
  struct stat before {};
  ASSERT_EQ(::stat(data_.c_str(), &before), 0);

  ASSERT_TRUE(store->Save().ok());
  struct stat after {};
  ASSERT_EQ(::stat(data_.c_str(), &after), 0);
  // Replacing a file by rename gives it a new inode, and writing it in place changes its time.
  // Checking both rules out either kind of write.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(backup_));

  // A real change is saved, and the backup then holds what it replaced.
  const std::string first = read_file(data_);
  // The name must differ from the saved one, or this save would be skipped like the one before it.
  record.name = "second";
  ASSERT_TRUE(store->Save().ok());
  EXPECT_THAT(read_file(data_), HasSubstr("second"));
  EXPECT_EQ(read_file(backup_), first);
}

TEST_F(StorageSaveTest, UnwritableDataFileIsAnError) {
  fs::create_directories(data_);  // a directory where the file should be
  sample::Record record;
  const base::Status saved = storage::New(record, dir_.path().string(), "config.json")->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().text(),
              HasSubstr("storage: cannot save a configuration file at path " + data_.string() + ": rename "));
  EXPECT_FALSE(fs::exists(data_.string() + ".tmp"));  // the failed write leaves nothing behind
}

// A data file that cannot be read (after an operator's restore, or something
// else in its place) keeps the backup as it is, and the save still replaces
// it: what is saved now is what the next start loads.
TEST_F(StorageSaveTest, UnreadableDataFileKeepsTheBackupAndIsReplaced) {
  for (const char* kind : {kFifo, kDevice}) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir_.path() / "data");
    Place(kind, data_);
    write_file(backup_, R"({"name":"backup"})");
    LogCapture log;
    sample::Record record;
    record.name = "saved";
    const base::Status saved = storage::New(record, dir_.path().string(), "config.json")->Save();
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_)));
    EXPECT_THAT(read_file(data_), HasSubstr("\"saved\""));
    EXPECT_EQ(Mode(data_), 0660u);
    EXPECT_EQ(read_file(backup_), R"({"name":"backup"})");
    EXPECT_TRUE(log.sink().Contains("storage: the configuration file at path " + data_.string() +
                                    " cannot be read; the backup is kept as it is"))
        << ::testing::PrintToString(log.sink().Entries());

    sample::Record reloaded;
    ASSERT_TRUE(storage::New(reloaded, dir_.path().string(), "config.json")->Load().ok());
    EXPECT_EQ(reloaded.name, "saved");
  }
}

// --- Durability ---------------------------------------------------------------
// What a kill in the middle of a save can leave behind, and what the next
// start (load, then save) makes of it. A start must find the last user that
// was saved whole, and leave both files whole.

bool ParsesWhole(const fs::path& p) {
  // Parsing is told not to throw, and a text that fails comes back as a discarded value. An empty
  // file counts as not whole.
  return fs::exists(p) && !nlohmann::json::parse(read_file(p), nullptr, false).is_discarded();
}

// The refused data files kept beside the data file, by name.
std::map<std::string, std::string> KeptRejected(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(data.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(data.filename().string() + ".rejected", 0) == 0) out[name] = read_file(e.path());
  }
  return out;
}

// A data file of the wrong type that the backup stood in for is kept aside
// at the save that replaces it, never copied over the backup, and only the
// newest few are kept. Each round is a start: the operator puts a new file
// of the wrong type in place, the load runs on the backup, a change is saved.
TEST_F(StorageSaveTest, ARefusedDataFileIsKeptAsideBeforeTheSaveThatReplacesIt) {
  const std::string backup = R"({"name":"sound","count":3})";
  write_file(backup_, backup);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const std::string refused = R"({"name":"edit)" + std::to_string(round) + R"(","count":"x"})";
    write_file(data_, refused);
    sample::Record record;
    auto store = storage::New(record, dir_.path().string(), "config.json");
    ASSERT_TRUE(store->Load().ok());
    EXPECT_EQ(record.name, "sound");
    const std::string kept = data_.string() + ".rejected-" + std::to_string(round);
    EXPECT_THAT(store->Warnings(), testing::Contains(HasSubstr("is kept as " + kept)));
    EXPECT_FALSE(fs::exists(kept)) << "loading writes nothing";

    record.count = 10 + round;
    LogCapture log;
    ASSERT_TRUE(store->Save().ok());
    EXPECT_EQ(read_file(kept), refused);
    EXPECT_EQ(Mode(kept), 0660u);
    EXPECT_TRUE(log.sink().Contains("storage: kept the refused configuration file at path " + data_.string() +
                                    " as " + kept));
    EXPECT_EQ(read_file(backup_), backup);
    EXPECT_THAT(read_file(data_), HasSubstr("\"count\": " + std::to_string(10 + round)));
    // The next save is an ordinary one: the backup takes the saved file.
    const std::string saved = read_file(data_);
    record.count = 20 + round;
    ASSERT_TRUE(store->Save().ok());
    EXPECT_EQ(read_file(backup_), saved);
    write_file(backup_, backup);
  }
  const std::string stem = data_.filename().string() + ".rejected-";
  EXPECT_EQ(KeptRejected(data_), (std::map<std::string, std::string>{
                                     {stem + "3", R"({"name":"edit3","count":"x"})"},
                                     {stem + "4", R"({"name":"edit4","count":"x"})"},
                                     {stem + "5", R"({"name":"edit5","count":"x"})"}}));
}

// What happens to a refused data file between the load and the save: kept
// aside it must be, or the save fails and replaces nothing; mended by the
// operator, it is an ordinary data file again.
TEST_F(StorageSaveTest, ARefusedDataFileThatCannotBeKeptStopsTheSave) {
  const std::string backup = R"({"name":"sound","count":3})";
  const std::string refused = R"({"count":"x"})";
  for (const bool mended : {false, true}) {
    SCOPED_TRACE(mended);
    fs::remove_all(data_.parent_path());
    write_file(backup_, backup);
    write_file(data_, refused);
    sample::Record record;
    auto store = storage::New(record, dir_.path().string(), "config.json");
    ASSERT_TRUE(store->Load().ok());
    const fs::path kept = data_.string() + ".rejected-1";
    // A directory where the copy goes cannot be replaced by a file.
    fs::create_directories(kept / "in-the-way");
    if (mended) write_file(data_, R"({"count":4})");
    record.count = 5;
    const base::Status saved = store->Save();
    if (mended) {
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      EXPECT_EQ(read_file(backup_), R"({"count":4})");
      EXPECT_THAT(read_file(data_), HasSubstr("\"count\": 5"));
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_THAT(saved.error().text(),
                  HasSubstr("storage: cannot keep the refused configuration file at path " + data_.string() +
                            " as " + kept.string() + ": rename "));
      EXPECT_EQ(read_file(data_), refused);
      EXPECT_EQ(read_file(backup_), backup);
    }
  }
}

// A record only read is never saved.
TEST_F(StorageSaveTest, AReadOnlyStorageRefusesToSave) {
  write_file(dir_.path() / "defaults" / "config.json", R"({"name":"d"})");
  sample::Record record;
  auto store = storage::New(record, dir_.path().string(), "config.json", storage::Use::kReadOnly);
  ASSERT_TRUE(store->Load().ok());
  const base::Status saved = store->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "storage: the configuration file at path " + data_.string() +
                                      " is only read, never saved");
  EXPECT_FALSE(fs::exists(data_.parent_path()));
}

// The files as a killed save left them, and what the first start must make of them. A field
// without a value means that the file does not exist.
struct LeftoverCase {
  const char* label;
  std::optional<std::string> data;
  std::optional<std::string> backup;
  std::optional<std::string> data_temp;    // config.json.tmp
  std::optional<std::string> backup_temp;  // config.json.bak.tmp
  std::string loaded_name;                 // what the first start finds
  // When data was whole it becomes the backup, giving "old". When data was torn the backup is left
  // alone, giving "older".
  std::string backup_after_save;           // the backup after the first start's save
};
// The case prints as its label in the test output.
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.label; }

// The two names tell the files apart: "old" stands for the data file and "older" for the backup.
const std::string kOld = R"({"name":"old","count":1})";
const std::string kOlder = R"({"name":"older","count":1})";

class StorageLeftoverTest : public ::testing::TestWithParam<LeftoverCase> {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_ = 0;
};

TEST_P(StorageLeftoverTest, StartsWithTheLastWholeSaveAndLeavesBothFilesWhole) {
  const LeftoverCase& c = GetParam();
  TempDir dir("adax-storage");
  const storage::Paths paths = storage::MakePaths(dir.path().string(), "config.json");
  const std::string data_temp = paths.data + ".tmp";
  const std::string backup_temp = paths.backup + ".tmp";
  if (c.data) write_file(paths.data, *c.data);
  if (c.backup) write_file(paths.backup, *c.backup);
  if (c.data_temp) write_file(data_temp, *c.data_temp);
  if (c.backup_temp) write_file(backup_temp, *c.backup_temp);
  // A leftover made under another umask must not pass its mode on.
  if (c.data_temp) fs::permissions(data_temp, fs::perms::owner_read | fs::perms::owner_write);

  // Three starts in a row, each loading and saving a change once as the
  // adapter does.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    LogCapture log;
    sample::Record record;
    auto store = storage::NewAt(record, paths);
    ASSERT_TRUE(store->Load().ok());
    // The first start finds what the case describes; each later one must find exactly what the
    // start before it saved, so the second expects "saved 1".
    EXPECT_EQ(record.name, start == 1 ? c.loaded_name : "saved " + std::to_string(start - 1));
    record.name = "saved " + std::to_string(start);
    ASSERT_TRUE(store->Save().ok());
    if (start == 1) {
      // Checked on the first start alone, because the second save already moves "saved 1" into the
      // backup.
      EXPECT_EQ(nlohmann::json::parse(read_file(paths.backup))["name"], c.backup_after_save);
    }
    EXPECT_TRUE(ParsesWhole(paths.data));
    EXPECT_TRUE(ParsesWhole(paths.backup));
    // Gone after the first save, since the record changed and the data file was written anew. The
    // backup's leftover may last one start longer, when torn data keeps the backup from being
    // written.
    EXPECT_FALSE(fs::exists(data_temp));
    // The leftover was given mode 0600 above, so finding 0660 shows that its mode was not carried
    // over.
    EXPECT_EQ(Mode(paths.data), 0660u);
    // From the second start on the backup has been written from a whole data
    // file, which also replaces its leftover.
    if (start >= 2) {
      EXPECT_FALSE(fs::exists(backup_temp));
      EXPECT_EQ(Mode(paths.backup), 0660u);
    }
  }
}

// Traced for the empty data file: the first start loads "older" from the backup and saves "saved
// 1" as data, with the backup still "older". The second start loads "saved 1", and its save turns
// that into the backup. A leftover temporary file is not loaded, even when it is complete and
// newer than the data.
INSTANTIATE_TEST_SUITE_P(
    KilledSaves, StorageLeftoverTest,
    ::testing::Values(
        // Killed while writing the data file's temporary copy: data and
        // backup are the previous save's, the temporary file is ignored.
        LeftoverCase{"torn_data_temp", kOld, kOlder, R"({"name":"new","co)", {}, "old", "old"},
        // Killed after the temporary copy was complete but before the rename.
        LeftoverCase{"whole_data_temp_not_renamed", kOld, kOlder, R"({"name":"new","count":2})", {}, "old", "old"},
        // Killed while writing the backup's temporary copy.
        LeftoverCase{"torn_backup_temp", kOld, kOlder, {}, R"({"name":"ol)", "old", "old"},
        // A data file torn by an older version that wrote in place: the load
        // falls back to the backup, and the torn file never replaces it.
        LeftoverCase{"empty_data_file", "", kOlder, {}, {}, "older", "older"},
        LeftoverCase{"half_data_file", R"({"name":"new","cou)", kOlder, "", "", "older", "older"},
        // No backup yet, a first save killed before its rename.
        LeftoverCase{"first_save_killed", kOld, {}, R"({"na)", {}, "old", "old"}),
    [](const auto& info) { return std::string(info.param.label); });

// Kills a child process in the middle of its save, deterministically: the
// child may write no file longer than `limit` bytes, and the kernel ends it
// with SIGXFSZ at the first write past that limit. The previous save is
// small and the new record large, so a small limit kills the save while it
// writes the backup, a larger one while it writes the data file.
class StorageKillTest : public ::testing::TestWithParam<rlim_t> {};

// Forks a child that loads, changes the name and saves under a file size
// limit; returns the signal that ended it (0 when it exited).
int SaveInChild(const storage::Paths& paths, rlim_t limit) {
  // The limits below are set in the child alone, so the parent can go on writing files of any
  // size.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The signal's default action dumps core, so core files are switched off first.
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    // The limit applies to each file on its own and not to the sum of what is written.
    const rlimit size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    sample::Record record;
    auto store = storage::NewAt(record, paths);
    // Ends without running exit handlers or flushing buffers copied from the parent. A failed load
    // exits with 2 and a failed save with 3.
    if (!store->Load().ok()) ::_exit(2);
    record.name = "large";
    // Twenty strings of 59 characters make at least 1180 bytes, far above the limits used here.
    record.tags = std::vector<std::string>(20, "a tag that makes the new save much larger than the last one");
    ::_exit(store->Save().ok() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any ordinary exit gives 0, including the two failure codes, so the caller must compare with
  // the expected signal to know that the save was really cut short.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST_P(StorageKillTest, ThreeStartsKilledInTheirSaveKeepTheUser) {
  TempDir dir("adax-storage");
  const storage::Paths paths = storage::MakePaths(dir.path().string(), "config.json");
  {
    sample::Record record;
    auto store = storage::NewAt(record, paths);
    record.name = "user";
    ASSERT_TRUE(store->Save().ok());
    // The record has to change, since a second save of the same bytes would be skipped and no
    // backup would exist.
    record.count = 1;
    ASSERT_TRUE(store->Save().ok());  // a backup too
  }
  for (int start = 1; start <= 3; ++start) {
    // Getting this signal also proves that the child's load worked, because a failed load would
    // have exited before saving. Each round starts from the files the previous kill left.
    ASSERT_EQ(SaveInChild(paths, GetParam()), SIGXFSZ) << "start " << start << " was not killed in its save";
    EXPECT_TRUE(ParsesWhole(paths.data)) << "start " << start;
    EXPECT_TRUE(ParsesWhole(paths.backup)) << "start " << start;
  }
  LogCapture log;
  sample::Record record;
  ASSERT_TRUE(storage::NewAt(record, paths)->Load().ok());
  // The killed saves carried the name "large"; none of them may have reached the data file.
  EXPECT_EQ(record.name, "user");
}

// The small save is 101 bytes long. A limit of 8 stops the copy of it into the backup, while a
// limit of 120 lets that copy through and stops the larger data file.
INSTANTIATE_TEST_SUITE_P(KillPoints, StorageKillTest, ::testing::Values(rlim_t{8}, rlim_t{120}),
                         [](const auto& info) { return "limit_" + std::to_string(info.param); });

}  // namespace
