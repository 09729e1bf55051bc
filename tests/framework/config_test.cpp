/*
 * Checks that the time text from config::NowRFC3339 follows the process's TZ setting, and that
 * config::NewDefault sets only the two directory fields. TimeZone switches TZ for one scope, and
 * NowSeconds is read on both sides of the call, so the text turned back into UTC can be held
 * between two clock readings.
 */
#include "framework/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ConfiguredAt, LocalTimeWithZone) {
  struct Case {
    const char* tz;
    const char* zone;
    int offset_seconds;
  };
  const std::regex shape(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|[+-]\d\d:\d\d))");
  // POSIX TZ counts offsets west of UTC as positive, so the sign flips: "XYZ-5:45" is "+05:45",
  // 5*3600 + 45*60 = 20700 seconds.
  for (const Case& c : {Case{"UTC0", "Z", 0}, Case{"XYZ-5:45", "+05:45", 20700}, Case{"ABC3:30", "-03:30", -12600}}) {
    TimeZone zone(c.tz);
    const std::int64_t before = NowSeconds();
    const std::string stamp = config::NowRFC3339();
    const std::int64_t after = NowSeconds();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stamp, m, shape)) << stamp;
    EXPECT_EQ(m[7].str(), c.zone) << stamp;
    // The wall clock shown, less the offset, is now.
    std::tm shown{};
    shown.tm_year = std::stoi(m[1].str()) - 1900;
    shown.tm_mon = std::stoi(m[2].str()) - 1;
    shown.tm_mday = std::stoi(m[3].str());
    shown.tm_hour = std::stoi(m[4].str());
    shown.tm_min = std::stoi(m[5].str());
    shown.tm_sec = std::stoi(m[6].str());
    const std::int64_t utc = static_cast<std::int64_t>(::timegm(&shown)) - c.offset_seconds;
    EXPECT_GE(utc, before) << stamp;
    EXPECT_LE(utc, after) << stamp;
  }
}

TEST(ConfigDefault, WorkDirOnly) {
  config::Default want;
  want.WorkDir = "/opt/app";
  want.ConfigDir = "/opt/app";
  EXPECT_EQ(config::NewDefault("/opt/app"), want);
}

}  // namespace
