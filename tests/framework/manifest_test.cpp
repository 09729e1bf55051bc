/*
 * Checks how a manifest is put together from JSON files and written back as JSON. Most tests fill
 * a temporary work directory with defaults/app-manifest.json and, where the case needs it,
 * data/app-manifest.json and its .bak, then load through manifest::NewLoader and inspect the typed
 * result, the error or the log. The data file is layered over the defaults; when it cannot be
 * used, its backup takes its place, and failing that the defaults stand alone. Two constants tie
 * the file together: kDefaults is the input shared by several tests, and kDefaultsWritten is the
 * exact text it must become. The last test covers the JSON form of a button's response and needs
 * no files.
 */
#include "framework/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;

// A work directory of its own for each test, removed afterwards.
class WorkDir {
 public:
  void Write(const std::string& rel, const std::string& content) const {
    test_support::write_file(path() / rel, content);
  }
  // The layering test compares an absent data file with "", so a missing path has to read as empty
  // text here rather than end the test.
  std::string Read(const std::string& rel) const { return test_support::read_file(path() / rel); }
  std::string str() const { return path().string(); }
  const fs::path& path() const { return dir_.path(); }

 private:
  test_support::TempDir dir_{"adax-manifest"};
};

// Goes through ordered_json so the text keeps the order in which the manifest's conversion adds
// its keys, which lets tests compare whole strings. The check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value; on failure the empty string comes
// back, and the caller's own comparison then fails too.
std::string Compact(const manifest::Manifest& m) {
  auto text = base::json::Write(nlohmann::ordered_json(m));
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Keys in a shuffled order and in other letter cases, keys that belong to no
// record at every level, and values of every JSON kind where any value is
// allowed.
constexpr char kDefaults[] = R"({
  "extra_top": {"x": 1},
  "ui_buttons": [{"hidden": false, "id": "sync", "label": {"no": "Synk", "en": "Sync"},
                  "req": {"serv": "adax", "intf_t": "cmd.system.sync", "val": "", "junk": 1}, "style": "big"}],
  "configs": [
    {"id": "errors", "label": {"en": "Errors"}, "val_t": "string",
     "ui": {"type": "input_readonly", "select": {"b": [1, 2.5, "x", null], "a": true}, "width": 3},
     "val": {"default": 5, "min": 1}, "is_required": true, "config_point": "any", "hidden": true, "unit": "C"},
    {"ID": "poll_time_min", "Val_T": "string", "ui": {"type": "input_string"}, "val": {"default": "5"}}
  ],
  "ui_blocks": [
    {"id": "log_in_message", "header": {"en": "Log in"}, "configs": null, "buttons": ["sync"], "hidden": false},
    {"id": "poll_time_min", "text": {"en": "first"}, "configs": ["poll_time_min"]},
    {"id": "poll_time_min", "text": {"en": "second"}}
  ],
  "auth": {"type": "oauth2_code_grant", "partner_id": "adax", "token": "not a field"},
  "init_flow": ["auth", "connect"],
  "services": [{"name": "adax", "alias": "Net", "address": "/rt:ad/rn:adax/ad:1",
                "interfaces": [{"ver": "1", "intf_t": "in", "msg_t": "cmd.app.get_state", "val_t": "null", "x": 0}]}],
  "config_state": [1, {"z": "<&>"}]
})";

constexpr char kDefaultsWritten[] =
    R"({"configs":[)"
    R"({"id":"errors","label":{"en":"Errors"},"val_t":"string",)"
    R"("ui":{"type":"input_readonly","select":{"a":true,"b":[1,2.5,"x",null]}},)"
    R"("val":{"default":5},"is_required":true,"config_point":"any","hidden":true},)"
    R"({"id":"poll_time_min","label":null,"val_t":"string","ui":{"type":"input_string","select":null},)"
    R"("val":{"default":"5"},"is_required":false,"config_point":"","hidden":false}],)"
    R"("ui_blocks":[)"
    R"({"id":"log_in_message","header":{"en":"Log in"},"text":null,"configs":null,"buttons":["sync"],)"
    R"("footer":null,"hidden":false},)"
    R"({"id":"poll_time_min","header":null,"text":{"en":"first"},"configs":["poll_time_min"],"buttons":null,)"
    R"("footer":null,"hidden":false},)"
    R"({"id":"poll_time_min","header":null,"text":{"en":"second"},"configs":null,"buttons":null,)"
    R"("footer":null,"hidden":false}],)"
    R"("ui_buttons":[{"id":"sync","label":{"en":"Sync","no":"Synk"},)"
    R"("req":{"serv":"adax","intf_t":"cmd.system.sync","val":""},"hidden":false}],)"
    R"("auth":{"type":"oauth2_code_grant","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
    R"("secret":"","partner_id":"adax","auth_endpoint":""},)"
    R"("init_flow":["auth","connect"],)"
    R"("services":[{"name":"adax","alias":"Net","address":"/rt:ad/rn:adax/ad:1",)"
    R"("interfaces":[{"intf_t":"in","msg_t":"cmd.app.get_state","val_t":"null","ver":"1"}]}],)"
    R"("app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"","last_error_code":""},)"
    R"("config_state":[1,{"z":"\u003c\u0026\u003e"}]})";

TEST(Manifest, LoadsTheDefaultsFileKeepingOnlyRecordKeys) {
  WorkDir dir;
  dir.Write("defaults/app-manifest.json", kDefaults);
  auto m = manifest::NewLoader(dir.str()).Load();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(Compact(*m), kDefaultsWritten);
  // Only read: nothing is created beside the defaults.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

// Objects merge key by key while a list is replaced whole. In "data on top" the client id comes
// from the data file and partner_id survives from the defaults, but configs shrinks from the two
// default entries to the single one given. A want_configs of 2 therefore means that the default
// list was left alone.
TEST(Manifest, LayersTheDataFileAndFallsBackToItsBackup) {
  struct Case {
    const char* name;
    const char* data;    // nullptr: no data file
    const char* backup;  // nullptr: no backup
    const char* want_client_id;
    std::size_t want_configs;
    std::vector<std::string> want_log;  // each in the log; {data} is the data file's path
  } cases[] = {
      {"defaults only", nullptr, nullptr, "", 2, {}},
      {"data on top", R"({"auth": {"client_id": "from-data"}, "configs": [{"id": "only"}]})", nullptr, "from-data", 1,
       {}},
      {"corrupt data, backup", "{not json", R"({"auth": {"client_id": "from-backup"}})", "from-backup", 2,
       {"falling back to last backup"}},
      {"corrupt data, no backup", "{not json", nullptr, "", 2, {"falling back to defaults"}},
      // A value of the wrong type passes the whole file over: nothing of it
      // (its client id) reaches the manifest, and the line names file and key.
      {"wrong type, no backup", R"({"auth": {"client_id": "from-data"}, "init_flow": "only"})", nullptr, "", 2,
       {"storage: failed to read the configuration file at path {data}, falling back to defaults",
        "into field init_flow of type"}},
      {"wrong type, backup", R"({"init_flow": "only"})", R"({"auth": {"client_id": "from-backup"}})", "from-backup", 2,
       {"storage: failed to read the configuration file at path {data}, falling back to last backup",
        "into field init_flow of type"}},
      {"wrong type, backup of the wrong type", R"({"init_flow": "only"})",
       R"({"auth": {"client_id": "from-backup"}, "configs": {"id": "x"}})", "", 2,
       {"falling back to defaults", "into field configs of type"}},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    // A fresh capture for each case keeps an earlier case's fallback messages from satisfying, or
    // spoiling, the checks of a later one.
    test_support::LogCapture log;
    dir.Write("defaults/app-manifest.json", kDefaults);
    if (c.data) dir.Write("data/app-manifest.json", c.data);
    if (c.backup) dir.Write("data/app-manifest.json.bak", c.backup);
    std::vector<std::string> warnings;
    auto m = manifest::NewLoader(dir.str()).Load(&warnings);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->Auth.ClientID, c.want_client_id) << c.name;
    const std::string data_path = (dir.path() / "data/app-manifest.json").string();
    // Taken by value because the placeholder is replaced in place; the path is known only once
    // this case's directory exists. The 6 is the length of "{data}".
    for (std::string text : c.want_log) {
      if (const auto at = text.find("{data}"); at != std::string::npos) text.replace(at, 6, data_path);
      EXPECT_TRUE(log.sink().Contains(text)) << c.name << ": " << text;
      // A fallback has to reach the caller through the warnings argument as well as the log.
      EXPECT_FALSE(warnings.empty()) << c.name;
    }
    // Cases without an expected message must load silently, so a missing data file is not reported
    // as a problem.
    if (c.want_log.empty()) {
      EXPECT_FALSE(log.sink().Contains("storage:")) << c.name;
    }
    // Never kept aside: nothing here is ever saved.
    EXPECT_FALSE(fs::exists(data_path + ".rejected-1")) << c.name;
    EXPECT_EQ(m->Auth.PartnerID, "adax") << c.name;  // merged, not replaced
    // Configs can be null, so this has to stop the test before the next line dereferences it.
    ASSERT_TRUE(m->Configs) << c.name;
    EXPECT_EQ(m->Configs->size(), c.want_configs) << c.name;
    // The files are never written.
    EXPECT_EQ(dir.Read("defaults/app-manifest.json"), kDefaults) << c.name;
    EXPECT_EQ(dir.Read("data/app-manifest.json"), c.data ? c.data : "") << c.name;
    // The backup is neither created by a load nor used up by one that falls back to it.
    EXPECT_EQ(fs::exists(dir.path() / "data/app-manifest.json.bak"), c.backup != nullptr) << c.name;
  }
}

// With no data file to help, unusable defaults make the load fail instead of yielding an empty
// manifest. Only the start of each message is compared, because the rest holds the temporary path
// or the details of the parse. The storage error must also stay reachable as the cause, not just
// as text inside the outer message.
TEST(Manifest, LoadFailuresCarryTheStorageError) {
  struct Case {
    const char* name;
    const char* defaults;  // nullptr: no defaults file
    const char* want_prefix;
  } cases[] = {
      {"no files", nullptr, "manifest loader: failed to load the manifest: storage: no configuration files were found at paths: "},
      {"defaults not JSON", "[1,", "manifest loader: failed to load the manifest: storage: cannot unmarshal a configuration file from path "},
      {"wrong type", R"({"ui_buttons": [{"id": "sync", "hidden": "yes"}]})",
       "manifest loader: failed to load the manifest: storage: cannot unmarshal a configuration file from path "},
      {"not an object", R"(["configs"])",
       "manifest loader: failed to load the manifest: storage: cannot unmarshal a configuration file from path "},
      {"label not text", R"({"configs": [{"id": "a", "label": {"en": 1}}]})",
       "manifest loader: failed to load the manifest: storage: cannot unmarshal a configuration file from path "},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    if (c.defaults) dir.Write("defaults/app-manifest.json", c.defaults);
    auto m = manifest::NewLoader(dir.str()).Load();
    ASSERT_FALSE(m.ok()) << c.name;
    const auto& err = m.error();
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(err.text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << err.text();
    ASSERT_NE(err.cause(), nullptr) << c.name;
    EXPECT_EQ(err.cause()->text().rfind("storage: ", 0), 0u) << c.name;
  }

  // Both paths are named when no file is there.
  WorkDir dir;
  auto m = manifest::NewLoader(dir.str()).Load();
  ASSERT_FALSE(m.ok());
  // The order matters as well: the data path is named before the defaults path.
  EXPECT_EQ(m.error().cause()->text(), "storage: no configuration files were found at paths: " + dir.str() +
                                           "/data/app-manifest.json, " + dir.str() + "/defaults/app-manifest.json");
}

// Builds arrays inside one another, so Nested(2) is "[[]]" with a depth of 2. Passing 0 gives
// empty text, which is not valid JSON.
std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The file is bounded at 64 levels, its own object counted. A document that
// was decoded elsewhere is measured where any-value fields are copied, so a
// deeper one is refused instead of copied level by level.
TEST(Manifest, NestingIsBounded) {
  struct Case {
    const char* name;
    std::size_t levels;  // of "config_state"; the file is one level deeper
    bool ok;
  };
  // The pair sits on either side of the limit: 63 arrays plus the file's own object make 64 levels
  // and load, while 64 arrays make 65 and are refused.
  for (const Case& c : {Case{"64 levels in all", 63, true}, Case{"65 levels in all", 64, false}}) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.Write("defaults/app-manifest.json", R"({"config_state":)" + Nested(c.levels) + "}");
    auto m = manifest::NewLoader(dir.str()).Load();
    ASSERT_EQ(m.ok(), c.ok);
    if (c.ok) {
      // Depth is counted from the value itself, so the enclosing object is not included and the
      // result is 63 again.
      EXPECT_EQ(base::json::DepthOf(m->ConfigState), c.levels);
    } else {
      EXPECT_NE(m.error().text().find("nested deeper than 64 levels"), std::string::npos) << m.error().text();
    }
  }

  // Here the limit applies to the any-value field alone. With 64 levels in "select" the whole
  // document is 68 deep, counting the outer object, the list, its entry and "ui", and it is still
  // accepted. The 76000 case shows that a very deep value is turned down by measuring it, without
  // recursing through it.
  for (const std::size_t levels : {std::size_t{64}, std::size_t{65}, std::size_t{76000}}) {
    SCOPED_TRACE(levels);
    nlohmann::json select = nlohmann::json::parse(Nested(levels));
    nlohmann::json document = nlohmann::json::object();
    document["configs"] = nlohmann::json::array({nlohmann::json::object()});
    document["configs"][0]["ui"] = nlohmann::json::object();
    // Moved, not copied: nlohmann copies nested values recursively, so copying 76000 levels could
    // exhaust the stack before Decode is even reached.
    document["configs"][0]["ui"]["select"] = std::move(select);
    manifest::Manifest m = manifest::New();
    // Calling Decode directly skips the file reading and its own limit on nesting, leaving the
    // check on the field as the one under test.
    auto st = manifest::Decode(document, m);
    ASSERT_EQ(st.ok(), levels <= 64);
    if (!st.ok()) {
      // The path in the message joins the keys with dots and leaves out the list index.
      EXPECT_NE(st.error().text().find("field configs.ui.select"), std::string::npos) << st.error().text();
      EXPECT_NE(st.error().text().find("nested deeper than 64 levels"), std::string::npos) << st.error().text();
    }
  }
}

// One loader is used twice. Edits to the first manifest must not show up in the second, and a data
// file created after the loader must be picked up, so nothing may be cached between loads. The new
// init_flow also replaces the default two-step list instead of adding to it.
TEST(Manifest, EveryLoadReadsAfresh) {
  WorkDir dir;
  dir.Write("defaults/app-manifest.json", kDefaults);
  auto loader = manifest::NewLoader(dir.str());
  auto first = loader.Load();
  ASSERT_TRUE(first.ok());
  first->GetButton("sync")->Hide();
  first->Auth.ClientID = "changed";

  dir.Write("data/app-manifest.json", R"({"init_flow": ["connect"]})");
  auto second = loader.Load();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->GetButton("sync")->Hidden);
  EXPECT_EQ(second->Auth.ClientID, "");
  EXPECT_EQ(second->InitFlow, (std::vector<std::string>{"connect"}));
}

// The getters hand out pointers to the entries held in the manifest's own lists, not copies. Such
// a pointer is good only while the manifest lives and its list is not resized.
TEST(Manifest, GettersPointIntoTheManifest) {
  WorkDir dir;
  dir.Write("defaults/app-manifest.json", kDefaults);
  auto m = manifest::NewLoader(dir.str()).Load();
  ASSERT_TRUE(m.ok());

  // The first of two blocks with one id.
  auto* block = m->GetUIBlock("poll_time_min");
  ASSERT_NE(block, nullptr);
  // Index 0 is log_in_message, so the first block with the wanted id is at 1 and its twin at 2.
  EXPECT_EQ(block, &(*m->UIBlocks)[1]);
  EXPECT_EQ(block->Text->at("en"), "first");

  // Exact ids only.
  struct Miss {
    // A different letter case, a mere prefix, the empty id and an unknown one. Letter case is
    // ignored for keys while loading, but not for ids here.
    const char* id;
  } misses[] = {{"Poll_Time_Min"}, {"poll_time"}, {""}, {"nothing"}};
  for (const auto& c : misses) {
    EXPECT_EQ(m->GetUIBlock(c.id), nullptr) << c.id;
    EXPECT_EQ(m->GetAppConfig(c.id), nullptr) << c.id;
    EXPECT_EQ(m->GetButton(c.id), nullptr) << c.id;
  }

  // Hide and Show through the pointers change what is written.
  m->GetButton("sync")->Hide();
  // "errors" starts out hidden in kDefaults, while the button and the block start out visible, so
  // each of the three calls flips a value and cannot pass by doing nothing.
  m->GetAppConfig("errors")->Show();
  block->Hide();
  auto written = nlohmann::json::parse(Compact(*m));
  EXPECT_EQ(written["ui_buttons"][0]["hidden"], true);
  EXPECT_EQ(written["configs"][0]["hidden"], false);
  EXPECT_EQ(written["ui_blocks"][1]["hidden"], true);
  // The second block with the same id must stay visible, as only the entry the pointer refers to
  // was changed.
  EXPECT_EQ(written["ui_blocks"][2]["hidden"], false);

  // An empty manifest has nothing to find and writes null lists.
  manifest::Manifest empty = manifest::New();
  // Lists that are null must give a null pointer, just like an id that is not found.
  EXPECT_EQ(empty.GetAppConfig("errors"), nullptr);
  EXPECT_EQ(empty.GetUIBlock("poll_time_min"), nullptr);
  EXPECT_EQ(empty.GetButton("sync"), nullptr);
  EXPECT_EQ(Compact(empty).rfind(R"({"configs":null,"ui_blocks":null,"ui_buttons":null,"auth":{)", 0), 0u);
}

TEST(Manifest, InstalledManifestHasWhatTheAppNeeds) {
  // The manifest installed with the app reads back without loss.
  const fs::path installed = fs::path(ADAX_SOURCE_DIR) / "defaults" / "app-manifest.json";
  WorkDir dir;
  const std::string content = test_support::read_file(installed);
  // Stops here with the path in the message if the installed file is missing or empty, before a
  // less telling load error can appear.
  ASSERT_FALSE(content.empty()) << installed;
  dir.Write("defaults/app-manifest.json", content);

  auto m = manifest::NewLoader(dir.str()).Load();
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Comparing parsed values ignores key order and spacing but nothing else. An unknown key in the
  // installed file is lost on loading and fails this, and so does a record field the file omits,
  // because the writer puts it out as null, empty or false. A new record field therefore has to be
  // added to the installed manifest too.
  EXPECT_EQ(nlohmann::json::parse(Compact(*m)), nlohmann::json::parse(content));
  EXPECT_NE(m->GetAppConfig("errors"), nullptr);
  EXPECT_NE(m->GetUIBlock("log_in_message"), nullptr);
  EXPECT_NE(m->GetUIBlock("poll_time_min"), nullptr);
  EXPECT_NE(m->GetButton("sync"), nullptr);
}

TEST(ButtonActionResponse, KeysInOrderAndBack) {
  manifest::ButtonActionResponse r{"sync", "ok", "reload", "", "<none>"};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(*base::json::Write(j),
            R"({"op":"sync","op_status":"ok","next":"reload","error_code":"","error_text":"\u003cnone\u003e"})");
  EXPECT_EQ(nlohmann::json::parse(*base::json::Write(j)).get<manifest::ButtonActionResponse>(), r);
}

}  // namespace
