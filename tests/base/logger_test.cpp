#include "base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/rotating_file.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/memory_sink.hpp"

namespace {

using namespace std::chrono;
using base::logging::Format;
using base::logging::Level;

const std::string kPad44 = "                                            ";  // 44 blanks

// Pads like the text form must: to 44 characters, then one blank.
std::string padded(const std::string& msg, std::size_t chars) { return msg + kPad44.substr(0, 44 - chars) + " "; }

// Tuesday's fixed instant, 14:07:09 UTC on 5 March 2024, plus a fraction; 120 ms shows up as ".12"
// in the expected stamps.
sys_time<milliseconds> at(milliseconds fraction) {
  return sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9} + fraction;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    sink_ = std::make_shared<test_support::MemorySink>();
    base::logging::SetSink(sink_);
    base::logging::SetLevel(Level::kTrace);
    base::logging::SetFormat(Format::kText);
    base::logging::SetReportCaller(false);
    base::logging::SetFixedTime(at(milliseconds{120}));
  }
  void TearDown() override {
    base::logging::SetSink(nullptr);
    base::logging::SetLevel(Level::kInfo);
    base::logging::SetFormat(Format::kText);
    base::logging::SetReportCaller(false);
    base::logging::SetFixedTime(std::nullopt);
    unsetenv("TZ");
    tzset();
  }
  // The single entry written since the last call.
  std::string Take() {
    auto entries = sink_->Entries();
    sink_->Clear();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? std::string() : entries.back();
  }
  std::shared_ptr<test_support::MemorySink> sink_;
};

TEST_F(LoggerTest, TextFormByteForByte) {
  struct Case {
    Level level;
    std::string msg;
    base::logging::Fields fields;
    std::string want;
  } cases[] = {
      {Level::kInfo, "<poller> tick", {},
       "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.12] " + padded("<poller> tick", 13) + "\n"},
      // Fields sorted by key; a value with a blank is quoted, one of plain characters is not.
      {Level::kWarning, "<MqttAd> lost", {{"error", "broker gone"}, {"attempt", 3}},
       "\x1b[33mWARN\x1b[0m[2024-03-05T14:07:09.12] " + padded("<MqttAd> lost", 13) +
           " \x1b[33mattempt\x1b[0m=3 \x1b[33merror\x1b[0m=\"broker gone\"\n"},
      {Level::kError, "e", {{"path", "a/b@c^d+e-f.g_h"}, {"empty", ""}},
       "\x1b[31mERRO\x1b[0m[2024-03-05T14:07:09.12] " + padded("e", 1) +
           " \x1b[31mempty\x1b[0m= \x1b[31mpath\x1b[0m=a/b@c^d+e-f.g_h\n"},
      {Level::kDebug, "d", {{"q", "say \"hi\"\n\tnow\x01"}},
       "\x1b[37mDEBU\x1b[0m[2024-03-05T14:07:09.12] " + padded("d", 1) +
           " \x1b[37mq\x1b[0m=\"say \\\"hi\\\"\\n\\tnow\\x01\"\n"},
      // UTF-8 is kept inside quotes, bytes that are not UTF-8 are escaped.
      {Level::kTrace, "t", {{"temp", "21.5\xc2\xb0" "C"}, {"raw", "a\xff"}},
       "\x1b[37mTRAC\x1b[0m[2024-03-05T14:07:09.12] " + padded("t", 1) +
           " \x1b[37mraw\x1b[0m=\"a\\xff\" \x1b[37mtemp\x1b[0m=\"21.5\xc2\xb0" "C\"\n"},
      // Padding counts characters, not bytes.
      {Level::kInfo, "21.5\xc2\xb0" "C", {},
       "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.12] " + padded("21.5\xc2\xb0" "C", 6) + "\n"},
      // A message past 44 characters is followed by the one blank only.
      {Level::kInfo, std::string(50, 'm'), {{"k", "v"}},
       "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.12] " + std::string(50, 'm') + "  \x1b[36mk\x1b[0m=v\n"},
      // A key given twice keeps its last value.
      {Level::kInfo, "x", {{"k", "first"}, {"k", "second"}},
       "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.12] " + padded("x", 1) + " \x1b[36mk\x1b[0m=second\n"},
  };
  for (const auto& c : cases) {
    base::logging::Log(c.level, c.msg, c.fields);
    EXPECT_EQ(Take(), c.want) << c.msg;
  }
  EXPECT_THROW(base::logging::Panic("p"), base::logging::PanicError);
  EXPECT_EQ(Take(), "\x1b[31mPANI\x1b[0m[2024-03-05T14:07:09.12] " + padded("p", 1) + "\n");
}

TEST_F(LoggerTest, JsonFormByteForByte) {
  base::logging::SetFormat(Format::kJson);
  struct Case {
    Level level;
    std::string msg;
    base::logging::Fields fields;
    std::string want;
  } cases[] = {
      {Level::kInfo, "<poller> tick", {},
       R"({"level":"info","msg":"\u003cpoller\u003e tick","time":"2024-03-05 14:07:09.12"})"
       "\n"},
      {Level::kWarning, "w & more", {{"error", "boom"}, {"attempt", 3}},
       R"({"attempt":"3","error":"boom","level":"warning","msg":"w \u0026 more","time":"2024-03-05 14:07:09.12"})"
       "\n"},
      // Fields named like the entry's own keys are kept under "fields.".
      {Level::kError, "m", {{"msg", "mine"}, {"time", "t"}, {"level", "l"}, {"func", "f"}},
       R"({"fields.level":"l","fields.msg":"mine","fields.time":"t","func":"f","level":"error","msg":"m","time":"2024-03-05 14:07:09.12"})"
       "\n"},
  };
  for (const auto& c : cases) {
    base::logging::Log(c.level, c.msg, c.fields);
    EXPECT_EQ(Take(), c.want) << c.msg;
  }
}

// Outside text (a heater's name) in a message or a field cannot start a line
// of its own or steer a terminal: each entry stays one line with the text
// escaped, in both forms.
TEST_F(LoggerTest, OutsideTextIsEscapedInBothForms) {
  struct Case {
    std::string name;
    std::string text_form;  // how the text form writes it in a message
    std::string json_form;  // how the JSON form writes it
  } cases[] = {
      {"Bed\n2024-03-05T14:07:09 <main> adax crashed with error: forged",
       "Bed\\n2024-03-05T14:07:09 <main> adax crashed with error: forged",
       "Bed\\n2024-03-05T14:07:09 \\u003cmain\\u003e adax crashed with error: forged"},
      {"Hall\rOK", "Hall\\rOK", "Hall\\rOK"},
      {"red\x1b[31m!", "red\\x1b[31m!", "red\\u001b[31m!"},
      {std::string("nul\0end", 7), "nul\\x00end", "nul\\u0000end"},
      {"tab\tdel\x7f", "tab\\tdel\\x7f", "tab\\tdel\x7f"},
      {"c1 \xc2\x9b" "2J", "c1 \\u009b2J", "c1 \xc2\x9b" "2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_form);
    base::logging::SetFormat(Format::kText);
    base::logging::Info("<QUIBRouter> adding heater " + c.name, {{"name", c.name}});
    std::string entry = Take();
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << entry;
    EXPECT_EQ(entry.find('\r'), std::string::npos);
    EXPECT_EQ(entry.find('\0'), std::string::npos);
    // The colour codes of the form itself are the only escape characters.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\x1b'), 4) << entry;
    EXPECT_NE(entry.find("<QUIBRouter> adding heater " + c.text_form), std::string::npos) << entry;
    EXPECT_NE(entry.find("=\"" + c.text_form + "\""), std::string::npos) << entry;

    base::logging::SetFormat(Format::kJson);
    base::logging::Info("<QUIBRouter> adding heater " + c.name, {{"name", c.name}});
    entry = Take();
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << entry;
    EXPECT_NE(entry.find("\"name\":\"" + c.json_form + "\""), std::string::npos) << entry;
  }
}

// Outside text is cut at a few kB with a mark; the entry stays small.
TEST_F(LoggerTest, LongOutsideTextIsCut) {
  const std::string huge(1 << 20, 'x');
  const std::string binary(1 << 20, '\xff');
  for (Format format : {Format::kText, Format::kJson}) {
    base::logging::SetFormat(format);
    for (const std::string* text : {&huge, &binary}) {
      base::logging::Error(*text, {{"error", *text}});
      const std::string entry = Take();
      EXPECT_LT(entry.size(), 12000u);
      EXPECT_NE(entry.find("... [cut, 1048576 bytes in all]"), std::string::npos) << entry.substr(0, 200);
    }
  }
  // Text up to the limit is written whole.
  base::logging::SetFormat(Format::kText);
  base::logging::Info(std::string(4096, 'm'), {{"k", std::string(4096, 'v')}});
  const std::string entry = Take();
  EXPECT_NE(entry.find(std::string(4096, 'm') + "  "), std::string::npos);
  EXPECT_NE(entry.find("=" + std::string(4096, 'v') + "\n"), std::string::npos);
  EXPECT_EQ(entry.find("[cut"), std::string::npos);
}

TEST_F(LoggerTest, CallerInBothForms) {
  base::logging::SetReportCaller(true);
  auto loc = std::source_location::current();
  std::string file = loc.file_name();
  std::string line = std::to_string(loc.line());
  std::string func = base::logging::CallerFunction(loc.function_name());
  ASSERT_EQ(func, "{anonymous}::LoggerTest_CallerInBothForms_Test::TestBody");

  base::logging::Log(Level::kTrace, "<main> here", {{"k", "v"}}, loc);
  EXPECT_EQ(Take(), "\x1b[37mTRAC\x1b[0m[2024-03-05T14:07:09.12]" + file + ":" + line + " " + func + "() " +
                        padded("<main> here", 11) + " \x1b[37mk\x1b[0m=v\n");

  base::logging::SetFormat(Format::kJson);
  base::logging::Log(Level::kInfo, "<main> here", {{"file", "mine"}}, loc);
  EXPECT_EQ(Take(), R"({"fields.file":"mine","file":")" + file + ":" + line + R"(","func":")" + func +
                        R"(","level":"info","msg":"\u003cmain\u003e here","time":"2024-03-05 14:07:09.12"})"
                        "\n");
}

TEST_F(LoggerTest, TimestampFractionAndLocalZone) {
  struct Case {
    milliseconds fraction;
    const char* tz;
    std::string text_stamp;
    std::string json_stamp;
  } cases[] = {
      {milliseconds{0}, "UTC", "[2024-03-05T14:07:09]", "\"2024-03-05 14:07:09\""},
      {milliseconds{120}, "UTC", "[2024-03-05T14:07:09.12]", "\"2024-03-05 14:07:09.12\""},
      {milliseconds{500}, "UTC", "[2024-03-05T14:07:09.5]", "\"2024-03-05 14:07:09.5\""},
      {milliseconds{7}, "UTC", "[2024-03-05T14:07:09.007]", "\"2024-03-05 14:07:09.007\""},
      {milliseconds{999}, "UTC", "[2024-03-05T14:07:09.999]", "\"2024-03-05 14:07:09.999\""},
      // Local time, no zone written: UTC+10 crosses midnight.
      {milliseconds{0}, "AEST-10", "[2024-03-06T00:07:09]", "\"2024-03-06 00:07:09\""},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    base::logging::SetFixedTime(at(c.fraction));
    base::logging::SetFormat(Format::kText);
    base::logging::Info("x");
    EXPECT_NE(Take().find(c.text_stamp), std::string::npos) << c.text_stamp;
    base::logging::SetFormat(Format::kJson);
    base::logging::Info("x");
    EXPECT_NE(Take().find("\"time\":" + c.json_stamp), std::string::npos) << c.json_stamp;
  }
}

// Past 2038 a 32-bit time_t would wrap to 1901: the stamp must still show the
// local time of the entry.
TEST_F(LoggerTest, TimestampAfter2038) {
  setenv("TZ", "AEST-10", 1);
  tzset();
  base::logging::SetFixedTime(sys_days{year{2040} / 2 / 29} + hours{20} + minutes{30} + seconds{1} + milliseconds{250});
  base::logging::Info("x");
  std::string entry = Take();
  EXPECT_NE(entry.find("[2040-03-01T06:30:01.25]"), std::string::npos) << entry;
}

TEST_F(LoggerTest, LevelGatesEntries) {
  base::logging::SetLevel(Level::kWarning);
  base::logging::Info("info hidden");
  base::logging::Debug("debug hidden");
  base::logging::Warn("warn shown");
  base::logging::Error("error shown");
  auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("warn shown"), std::string::npos);
  EXPECT_NE(entries[1].find("error shown"), std::string::npos);
  EXPECT_TRUE(base::logging::Enabled(Level::kError));
  EXPECT_FALSE(base::logging::Enabled(Level::kInfo));
}

TEST(LoggerLevels, ParseLevel) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal},   {"Error", Level::kError},   {"warn", Level::kWarning},
      {"WARNING", Level::kWarning}, {"info", Level::kInfo}, {"Debug", Level::kDebug},   {"Trace", Level::kTrace},
      {"verbose", std::nullopt}, {"", std::nullopt},        {"inf", std::nullopt},      {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::logging::ParseLevel(c.name), c.want) << c.name;
}

TEST(LoggerCaller, FunctionNameFromSignature) {
  struct Case {
    const char* signature;
    const char* want;
  } cases[] = {
      {"int main()", "main"},
      {"void adapter::Router::Handle(const bus::Message&) const", "adapter::Router::Handle"},
      {"std::vector<int> cloud::Client::Ids(std::map<int, std::string>)", "cloud::Client::Ids"},
      {"const char* bus::Name()", "bus::Name"},
      {"adapter::Poller::Poller(int)", "adapter::Poller::Poller"},
      {"void bus::Queue<T>::Push(T) [with T = int]", "bus::Queue<T>::Push"},
      {"adapter::Run()::<lambda()>", "adapter::Run()::<lambda()>"},
      {"void adapter::Task::operator()(int)", "adapter::Task::operator()"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::logging::CallerFunction(c.signature), c.want) << c.signature;
}

// A sink that fails while told to, and keeps what it was given.
struct FlakySink : base::logging::Sink {
  base::Status Write(std::string_view entry) override {
    if (fail) return base::Error("disk full");
    entries.emplace_back(entry);
    return {};
  }
  std::string Name() const override { return "/var/log/flaky.log"; }
  bool fail = true;
  std::vector<std::string> entries;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A sink that fails: one warning on standard error naming it and the
// reason, the entries there instead, and the sink again once it works.
TEST(LoggerSink, FallsBackToStandardErrorAndReturnsToTheSink) {
  auto sink = std::make_shared<FlakySink>();
  base::logging::SetSinkRetry(milliseconds(0));  // every entry tries the sink
  base::logging::SetSink(sink);
  testing::internal::CaptureStderr();
  base::logging::Info("first while failing");
  base::logging::Info("second while failing");
  sink->fail = false;
  base::logging::Info("back in the sink");
  std::string err = testing::internal::GetCapturedStderr();
  base::logging::SetSink(nullptr);
  base::logging::SetSinkRetry(base::logging::kDefaultSinkRetry);

  EXPECT_EQ(count_of(err, "Failed to write to log /var/log/flaky.log, logging to standard error"), 1u) << err;
  EXPECT_NE(err.find("error\x1b[0m=\"disk full\""), std::string::npos) << err;
  EXPECT_NE(err.find("first while failing"), std::string::npos);
  EXPECT_NE(err.find("second while failing"), std::string::npos);
  EXPECT_NE(err.find("Writing to log /var/log/flaky.log again"), std::string::npos);
  EXPECT_EQ(err.find("back in the sink"), std::string::npos);
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_NE(sink->entries[0].find("back in the sink"), std::string::npos);
}

// Until the retry period has passed the failed sink is not asked again; a
// sink set anew is used at once.
TEST(LoggerSink, AFailedSinkWaitsForItsRetry) {
  auto sink = std::make_shared<FlakySink>();
  base::logging::SetSinkRetry(hours(1));
  base::logging::SetSink(sink);
  testing::internal::CaptureStderr();
  base::logging::Info("while failing");
  sink->fail = false;
  base::logging::Info("before the retry");
  base::logging::SetSink(sink);
  base::logging::Info("set again");
  std::string err = testing::internal::GetCapturedStderr();
  base::logging::SetSink(nullptr);
  base::logging::SetSinkRetry(base::logging::kDefaultSinkRetry);

  EXPECT_EQ(count_of(err, "Failed to write to log"), 1u) << err;
  EXPECT_NE(err.find("tried again in 3600 s"), std::string::npos) << err;
  EXPECT_NE(err.find("before the retry"), std::string::npos);
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_NE(sink->entries[0].find("set again"), std::string::npos);
}

// "DEVICE:INODE" of the file at `path`, as systemd names a stream.
std::string stream_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path.string();
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

// Standard error on a file of its own while the object lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = saved_ >= 0 && fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    if (fd >= 0) ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Under the journal each entry on standard error begins with its syslog
// priority and is otherwise the entry a sink gets; anything else that
// JOURNAL_STREAM holds, and every log file, gets the entry as it is.
class LoggerJournalTest : public LoggerTest {
 protected:
  void TearDown() override {
    unsetenv("JOURNAL_STREAM");
    base::logging::DetectJournal();
    LoggerTest::TearDown();
  }
  // Logs one entry at `level`, Panic's exception taken.
  static void LogAt(Level level, const std::string& msg) {
    try {
      base::logging::Log(level, msg, {{"k", "v w"}});
    } catch (const base::logging::PanicError&) {
    }
  }
};

TEST_F(LoggerJournalTest, PriorityPrefixOnlyOnTheJournalsStream) {
  test_support::TempDir dir("adax-journal");
  const auto err_path = dir.path() / "stderr";
  const auto other_path = dir.path() / "other";
  const auto file_path = dir.path() / "adax.log";
  test_support::write_file(other_path, "");
  test_support::write_file(err_path, "");

  struct Stream {
    const char* name;
    std::optional<std::string> value;  // JOURNAL_STREAM; nullopt: unset
    bool journal;
  };
  // The stderr file keeps its inode across the truncating opens below.
  const std::string own = stream_id(err_path);
  const std::string device = own.substr(0, own.find(':'));
  const std::string inode = own.substr(own.find(':') + 1);
  const Stream streams[] = {
      {"standard error's", own, true},
      {"another file's", stream_id(other_path), false},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"no colon", device + inode, false},
      {"no device", ":" + inode, false},
      {"no inode", device + ":", false},
      {"trailing text", own + "x", false},
      {"leading blank", " " + own, false},
      {"negative inode", device + ":-" + inode, false},
      {"a third number", own + ":1", false},
      {"past 64 bits", device + ":" + inode + "00000000000000000000", false},
  };
  struct Priority {
    Level level;
    const char* prefix;
  } priorities[] = {
      {Level::kPanic, "<2>"}, {Level::kError, "<3>"}, {Level::kWarning, "<4>"},
      {Level::kInfo, "<6>"},  {Level::kDebug, "<7>"}, {Level::kTrace, "<7>"},
  };
  for (Format format : {Format::kText, Format::kJson}) {
    base::logging::SetFormat(format);
    for (const auto& p : priorities) {
      // The entry as a sink gets it.
      const std::string msg = "<main> at " + std::string(base::logging::LevelName(p.level));
      LogAt(p.level, msg);
      const std::string entry = Take();
      ASSERT_FALSE(entry.empty());
      for (const auto& stream : streams) {
        SCOPED_TRACE(std::string(base::logging::LevelName(p.level)) + ", JOURNAL_STREAM " + stream.name +
                     (format == Format::kJson ? ", JSON" : ", text"));
        if (stream.value) {
          setenv("JOURNAL_STREAM", stream.value->c_str(), 1);
        } else {
          unsetenv("JOURNAL_STREAM");
        }

        // Standard error.
        base::logging::SetSink(nullptr);
        {
          StderrToFile to(err_path);
          ASSERT_TRUE(to.ok());
          ASSERT_EQ(stream_id(err_path), own);
          base::logging::DetectJournal();
          LogAt(p.level, msg);
        }
        EXPECT_EQ(test_support::read_file(err_path), (stream.journal ? p.prefix : "") + entry);

        // A log file, standard error still the journal's stream when it was.
        std::filesystem::remove(file_path);
        {
          StderrToFile to(err_path);
          ASSERT_TRUE(to.ok());
          base::logging::SetSink(std::make_shared<base::logging::RotatingFile>(file_path.string()));
          base::logging::DetectJournal();
          LogAt(p.level, msg);
          base::logging::SetSink(sink_);
        }
        EXPECT_EQ(test_support::read_file(file_path), entry);
        EXPECT_EQ(test_support::read_file(err_path), "");
      }
    }
  }
}

// Fatal leaves the process: its entry, on the journal's stream, begins with
// the critical priority; elsewhere with the level's name.
TEST(LoggerJournalDeath, FatalIsCritical) {
  base::logging::SetSink(nullptr);
  const auto fatal_with = [](bool journal) {
    struct stat st {};
    ::fstat(STDERR_FILENO, &st);
    const std::string own = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                            std::to_string(static_cast<std::uint64_t>(st.st_ino));
    setenv("JOURNAL_STREAM", journal ? own.c_str() : "0:0", 1);
    base::logging::DetectJournal();
    base::logging::FatalExit(78, "<main> unusable broker URI");
  };
  EXPECT_EXIT(fatal_with(true), testing::ExitedWithCode(78), "^<2>\x1b\\[31mFATA\x1b\\[0m\\[");
  EXPECT_EXIT(fatal_with(false), testing::ExitedWithCode(78), "^\x1b\\[31mFATA\x1b\\[0m\\[");
}

TEST(LoggerDeath, FatalExitExitsWithTheStatusGiven) {
  EXPECT_EXIT(base::logging::FatalExit(78, "<main> unusable broker URI", {{"error", "bad"}}), testing::ExitedWithCode(78),
              "<main> unusable broker URI");
}

TEST(LoggerDeath, FatalExitsWithStatusOne) {
  EXPECT_EXIT(base::logging::Fatal("<main> loading adapter configuration", {{"error", "bad"}}),
              testing::ExitedWithCode(1), "<main> loading adapter configuration");
}

}  // namespace

// A capture inside another puts the outer one's sink back when it goes: what
// is logged after it reaches the outer capture, not standard error; the
// level comes back too.
TEST(LoggerSink, NestedCapturePutsBackTheSinkItReplaced) {
  auto outer = std::make_shared<test_support::MemorySink>();
  const auto before = base::logging::SetSink(outer);
  const base::logging::Level level = base::logging::GetLevel();
  {
    test_support::LogCapture inner(base::logging::Level::kDebug);
    base::logging::Info("while nested");
    EXPECT_TRUE(inner.Contains("while nested"));
  }
  base::logging::Info("after the nested capture");
  EXPECT_EQ(base::logging::GetLevel(), level);
  EXPECT_FALSE(outer->Contains("while nested"));
  EXPECT_TRUE(outer->Contains("after the nested capture"));
  EXPECT_EQ(base::logging::SetSink(before), outer);
}
