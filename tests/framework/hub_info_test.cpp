/*
 * Checks how hub::LoadInfo turns a small JSON file into a hub::Info, and which error text it gives
 * when the file cannot be read or decoded. The fixture gives each test its own temporary directory
 * and clears the path override in the environment, so only a test that sets the variable itself
 * sees it. TearDown then puts the outer value back, since the environment is shared by the whole
 * process.
 */
#include "framework/hub_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HubInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* env = std::getenv(hub::kInfoPathEnv)) saved_env_ = env;
    ::unsetenv(hub::kInfoPathEnv);
  }
  void TearDown() override {
    if (saved_env_) {
      ::setenv(hub::kInfoPathEnv, saved_env_->c_str(), 1);
    } else {
      ::unsetenv(hub::kInfoPathEnv);
    }
  }
  // Each call uses the same file name, so in a loop the next case replaces the file of the one
  // before.
  std::string Place(const std::string& content) {
    const fs::path p = dir_ / "hub.json";
    test_support::write_file(p, content);
    return p.string();
  }

  test_support::TempDir temp_{"adax-hub"};
  // Must stay below temp_: members are initialized in the order of declaration, and this one reads
  // temp_.
  const fs::path dir_ = temp_.path();
  std::optional<std::string> saved_env_;
};

TEST_F(HubInfoTest, ReadsKnownKeysAndIgnoresOthers) {
  struct Case {
    std::string content;
    hub::Info want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"environment":"beta"})", {"", "", "", "", "beta", ""}},
           {R"({"hub_id":"h1","site_id":"s1","site_name":"Home","site_type":"house","environment":"prod",)"
            R"("cloud_api_root_url":"https://example.invalid","serial":42})",
            {"h1", "s1", "Home", "house", "prod", "https://example.invalid"}},
           {"{}", {}},
       }) {
    auto info = hub::LoadInfo(Place(c.content));
    ASSERT_TRUE(info.ok()) << c.content << ": " << info.error().text();
    EXPECT_EQ(*info, c.want) << c.content;
  }
}

TEST_F(HubInfoTest, Failures) {
  const std::string missing = (dir_ / "absent.json").string();
  auto info = hub::LoadInfo(missing);
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().text(), StartsWith("info loader: failed to load info file at path " + missing + ": "));
  EXPECT_THAT(info.error().root().text(), HasSubstr("No such file or directory"));

  // These files can be read but not decoded: empty, cut short, an array at the top, and a number
  // where text belongs. They therefore report "unmarshal" instead of "load".
  for (const std::string content : {"", "{\"environment\":", "[1]", "{\"environment\":5}"}) {
    const std::string path = Place(content);
    auto bad = hub::LoadInfo(path);
    ASSERT_FALSE(bad.ok()) << content;
    EXPECT_THAT(bad.error().text(), StartsWith("info loader: failed to unmarshal info file at path " + path + ": "))
        << content;
  }

  auto directory = hub::LoadInfo(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(directory.error().text(), StartsWith("info loader: failed to load info file at path "));
}

// The file is bounded at 64 levels, its own object counted.
TEST_F(HubInfoTest, NestingIsBounded) {
  // The count covers the arrays alone and the outer object adds one: 63 + 1 = 64 levels pass, 64 +
  // 1 = 65 are refused.
  for (const std::size_t levels : {std::size_t{63}, std::size_t{64}, std::size_t{76000}}) {
    const std::string path =
        Place(R"({"environment":"beta","extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
    auto info = hub::LoadInfo(path);
    ASSERT_EQ(info.ok(), levels < 64) << levels;
    if (info.ok()) {
      EXPECT_EQ(info->Environment, "beta");
    } else {
      EXPECT_THAT(info.error().text(), StartsWith("info loader: failed to unmarshal info file at path " + path));
      EXPECT_THAT(info.error().text(), HasSubstr("nested deeper than 64 levels"));
    }
  }
}

TEST_F(HubInfoTest, EmptyPathReadsDefaultOrOverride) {
  EXPECT_EQ(hub::DefaultInfoPath(), "/var/lib/velmora/hub/hub.json");
  // This is a real system path, so the failure can only be expected on a machine that has no such
  // file.
  if (!fs::exists(hub::kDefaultInfoPath)) {
    auto info = hub::LoadInfo("");
    ASSERT_FALSE(info.ok());
    EXPECT_THAT(info.error().text(),
                StartsWith("info loader: failed to load info file at path /var/lib/velmora/hub/hub.json: "));
  }

  const std::string path = Place(R"({"environment":"beta"})");
  ::setenv(hub::kInfoPathEnv, path.c_str(), 1);
  auto info = hub::LoadInfo("");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Environment, "beta");
}

}  // namespace
