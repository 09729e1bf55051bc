// Start-up: the command line, the log set-up, the memory figures and the
// signal thread's chore, and the real executable from its first line to the
// banner.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "adapter/command_line.hpp"
#include "adapter/log_setup.hpp"
#include "adapter/mem_stats.hpp"
#include "adapter/stop_signals.hpp"
#include "base/json_writer.hpp"
#include "base/logger.hpp"
#include "sim/broker.hpp"
#include "sim/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/memory_sink.hpp"

namespace {

namespace fs = std::filesystem;
using adapter::CommandLine;
using Outcome = adapter::CommandLine::Outcome;

using test_support::read_file;
using test_support::write_file;

// Full match of `text` against `pattern`, where '#' stands for one digit and
// '*' for one or more digits.
bool digits_match(std::string_view text, std::string_view pattern) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    std::size_t n = 0;
    while (n < text.size() && digit(text[n])) ++n;
    return n > 0 && digits_match(text.substr(n), pattern.substr(1));
  }
  if (text.empty()) return false;
  bool same = pattern[0] == '#' ? digit(text[0]) : text[0] == pattern[0];
  return same && digits_match(text.substr(1), pattern.substr(1));
}

// Puts the logger back to its start-up defaults.
void reset_logger() {
  base::logging::SetSink(nullptr);
  base::logging::SetLevel(base::logging::Level::kInfo);
  base::logging::SetFormat(base::logging::Format::kText);
  base::logging::SetReportCaller(false);
}

TEST(CommandLineTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string work_dir;
    std::string error;
  } cases[] = {
      {{}, Outcome::kRun, "", ""},
      {{"-c", "/opt/app"}, Outcome::kRun, "/opt/app", ""},
      {{"-c=/opt/app"}, Outcome::kRun, "/opt/app", ""},
      {{"--c", "/opt/app"}, Outcome::kRun, "/opt/app", ""},
      {{"--c=/opt/app"}, Outcome::kRun, "/opt/app", ""},
      {{"-c", ""}, Outcome::kRun, "", ""},
      {{"-c="}, Outcome::kRun, "", ""},
      {{"-c", "a=b"}, Outcome::kRun, "a=b", ""},
      {{"-c", "-x"}, Outcome::kRun, "-x", ""},             // the value is the next argument
      {{"-c", "a", "-c", "b"}, Outcome::kRun, "b", ""},     // the last one counts
      {{"--", "-c"}, Outcome::kError, "", "unexpected argument: -c"},  // "--" ends the options
      {{"--"}, Outcome::kRun, "", ""},
      {{"-c", "a", "rest"}, Outcome::kError, "a", "unexpected argument: rest"},
      {{"/some/dir"}, Outcome::kError, "", "unexpected argument: /some/dir"},  // -c forgotten
      {{"-"}, Outcome::kError, "", "unexpected argument: -"},
      {{"-x"}, Outcome::kError, "", "unknown option: -x"},
      {{"--verbose=1"}, Outcome::kError, "", "unknown option: --verbose"},
      {{"-C", "a"}, Outcome::kError, "", "unknown option: -C"},
      {{"-c"}, Outcome::kError, "", "option -c needs a directory"},
      {{"---c", "a"}, Outcome::kError, "", "bad option syntax: ---c"},
      {{"-=a"}, Outcome::kError, "", "bad option syntax: -=a"},
      {{"--check=yes"}, Outcome::kError, "", "option --check takes no value"},
      {{"--version=2"}, Outcome::kError, "", "option --version takes no value"},
      {{"-h"}, Outcome::kHelp, "", ""},
      {{"--help"}, Outcome::kHelp, "", ""},
      {{"--version"}, Outcome::kVersion, "", ""},
      {{"-version"}, Outcome::kVersion, "", ""},
      {{"--check"}, Outcome::kCheck, "", ""},
      {{"--check", "-c", "/opt/app"}, Outcome::kCheck, "/opt/app", ""},
      {{"-c", "/opt/app", "-check"}, Outcome::kCheck, "/opt/app", ""},
      {{"--check", "--help"}, Outcome::kHelp, "", ""},
      {{"--version", "stray"}, Outcome::kError, "", "unexpected argument: stray"},
      {{"--help", "-x"}, Outcome::kError, "", "unknown option: -x"},
      {{"stray", "--version"}, Outcome::kError, "", "unexpected argument: stray"},
      {{"-help"}, Outcome::kHelp, "", ""},
  };
  for (const auto& c : cases) {
    std::string label = testing::PrintToString(c.args);
    CommandLine got = adapter::ParseCommandLine(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << label;
    EXPECT_EQ(got.work_dir, c.work_dir) << label;
    EXPECT_EQ(got.error, c.error) << label;
  }
  EXPECT_EQ(adapter::WorkDirOrDefault(""), "./");
  EXPECT_EQ(adapter::WorkDirOrDefault("/opt/app"), "/opt/app");
}

TEST(SetupLogTest, SettingsMapToTheLogger) {
  test_support::TempDir temp("adax-startup");
  const fs::path dir = temp.path();
  struct Case {
    std::string file;  // relative to the temporary directory; empty: none
    std::string level;
    std::string format;
    base::logging::Level want_level;
    base::logging::Format want_format;
    bool want_caller;
  } cases[] = {
      {"", "info", "text", base::logging::Level::kInfo, base::logging::Format::kText, false},
      {"", "verbose", "json", base::logging::Level::kDebug, base::logging::Format::kJson, false},
      {"", "", "JSON", base::logging::Level::kDebug, base::logging::Format::kText, false},
      {"", "WARN", "", base::logging::Level::kWarning, base::logging::Format::kText, false},
      {"logs/a.log", "Trace", "json", base::logging::Level::kTrace, base::logging::Format::kJson, true},
      {"logs/b.log", "error", "text", base::logging::Level::kError, base::logging::Format::kText, false},
  };
  for (const auto& c : cases) {
    std::string label = c.file + "|" + c.level + "|" + c.format;
    std::string file = c.file.empty() ? "" : (dir / c.file).string();
    adapter::SetupLog(file, c.level, c.format);
    EXPECT_EQ(base::logging::GetLevel(), c.want_level) << label;
    EXPECT_EQ(base::logging::GetFormat(), c.want_format) << label;
    EXPECT_EQ(base::logging::ReportCaller(), c.want_caller) << label;

    testing::internal::CaptureStderr();
    base::logging::Error("<main> where does this go");
    std::string err = testing::internal::GetCapturedStderr();
    reset_logger();

    std::string written = file.empty() ? err : read_file(file);
    EXPECT_NE(written.find("where does this go"), std::string::npos) << label;
    if (!file.empty()) {
      EXPECT_EQ(err, "") << label;
    }
    EXPECT_EQ(written.find("\"func\":") != std::string::npos, c.want_caller && c.want_format == base::logging::Format::kJson)
        << label;
  }
  // Only the two configured files were created.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"logs/a.log", "logs/b.log"}));
}

TEST(MemStatsTest, FormatsWholeMebibytesInKeyOrder) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    adapter::MemFigures figures;
    std::string want;
  } cases[] = {
      {{0, 0, 0, 0, 1}, "map[alloc:0 MB gc_cycles:0 sys:0 MB threads:1 total_alloc:0 MB]"},
      {{MiB - 1, 5 * MiB + 1, 7 * MiB, 0, 12}, "map[alloc:0 MB gc_cycles:0 sys:7 MB threads:12 total_alloc:5 MB]"},
      // Past 4 GiB: no 32-bit wrap.
      {{5000 * MiB, 0, 6000 * MiB + MiB - 1, 3, 2}, "map[alloc:5000 MB gc_cycles:3 sys:6000 MB threads:2 total_alloc:0 MB]"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter::FormatMemFigures(c.figures), c.want);
}

TEST(MemStatsTest, FiguresFollowTheProcess) {
  adapter::MemFigures before = adapter::ReadMemFigures();
  ASSERT_GE(before.threads, 1u);

  std::latch release(1);
  std::vector<std::jthread> extra;
  for (int i = 0; i < 3; ++i) extra.emplace_back([&release] { release.wait(); });
  constexpr std::size_t kBlock = 16u << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Volatile stores are kept, and so is the block they go to.
  volatile char* touched = block.get();
  touched[0] = 1;
  touched[kBlock - 1] = 2;
  adapter::MemFigures during = adapter::ReadMemFigures();
  release.count_down();

  EXPECT_EQ(during.threads, before.threads + 3);
  EXPECT_GE(during.alloc_bytes, before.alloc_bytes + kBlock);
  EXPECT_GE(during.sys_bytes, during.alloc_bytes);
}

TEST(MemStatsTest, LogsOnlyAtTrace) {
  auto sink = std::make_shared<test_support::MemorySink>();
  base::logging::SetSink(sink);
  for (auto level : {base::logging::Level::kPanic, base::logging::Level::kError, base::logging::Level::kInfo, base::logging::Level::kDebug}) {
    base::logging::SetLevel(level);
    adapter::LogMemFigures();
  }
  EXPECT_TRUE(sink->Entries().empty());

  base::logging::SetLevel(base::logging::Level::kTrace);
  adapter::LogMemFigures();
  auto entries = sink->Entries();
  reset_logger();
  ASSERT_EQ(entries.size(), 1u);
  // Written at info level.
  EXPECT_TRUE(entries[0].starts_with("\x1b[36mINFO\x1b[0m")) << entries[0];
  std::size_t begin = entries[0].find("<mem> stats: ");
  ASSERT_NE(begin, std::string::npos) << entries[0];
  std::string message = entries[0].substr(begin, entries[0].find(']', begin) + 1 - begin);
  EXPECT_TRUE(digits_match(message, "<mem> stats: map[alloc:* MB gc_cycles:0 sys:* MB threads:* total_alloc:* MB]"))
      << entries[0];
}

// The ids of the process's threads as the kernel lists them.
std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Whether the thread `id` is still listed: a joined thread leaves the list a
// moment after the join returns (the kernel wakes the joiner before it
// removes the thread; under emulation later still).
bool thread_listed(pid_t id) { return fs::exists("/proc/self/task/" + std::to_string(id)); }

// The threads listed now that were not in `before`.
std::vector<pid_t> new_threads(const std::set<pid_t>& before) {
  std::vector<pid_t> added;
  for (pid_t id : thread_ids()) {
    if (!before.contains(id)) added.push_back(id);
  }
  return added;
}

// The chore runs on the signal thread itself (no thread of its own), on
// every period, and ends with it; a long period does not hold up the end.
// The signal thread is told apart by its id, so threads that other parts of
// the process (a sanitizer's runtime, the emulator) start or end meanwhile
// do not count.
TEST(StopSignalsTest, RunsItsChoreOnTheSignalThreadUntilDestroyed) {
  ASSERT_TRUE(adapter::BlockSignals().ok());
  // A sanitizer's runtime may start a thread of its own with the process's
  // first thread: one thread first, gone before the list is taken.
  std::atomic<pid_t> first_id{0};
  std::thread([&] { first_id = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
  ASSERT_TRUE(test_support::eventually([&] { return !thread_listed(first_id.load()); }));
  const std::set<pid_t> before = thread_ids();

  std::atomic<int> runs{0};
  std::atomic<pid_t> chore_id{0};
  pid_t signal_id = 0;
  {
    std::stop_source stop;
    adapter::StopSignals signals(stop, {std::chrono::milliseconds(5), [&] {
                                          chore_id = static_cast<pid_t>(::syscall(SYS_gettid));
                                          // A chore that throws is logged; the next period runs it again.
                                          if (runs.fetch_add(1) == 0) throw std::runtime_error("first run fails");
                                        }});
    const std::vector<pid_t> started = new_threads(before);
    ASSERT_EQ(started.size(), 1u);  // the signal thread, and no other
    signal_id = started[0];
    EXPECT_TRUE(test_support::eventually([&] { return runs.load() >= 3; }));
    EXPECT_EQ(chore_id.load(), signal_id);
    EXPECT_FALSE(stop.stop_requested());
  }
  // Its thread has ended with it: nothing runs the chore any more.
  const int after = runs.load();
  EXPECT_TRUE(test_support::eventually([&] { return !thread_listed(signal_id); }));
  EXPECT_EQ(runs.load(), after);
  // Destroyed in the middle of a long period: ends at once instead of
  // sleeping the period out (a hang here is the fault), without a run.
  pid_t idle_id = 0;
  {
    std::stop_source stop;
    adapter::StopSignals idle(stop, {std::chrono::hours(1), [&] { runs.fetch_add(1); }});
    const std::vector<pid_t> started = new_threads(before);
    ASSERT_EQ(started.size(), 1u);
    idle_id = started[0];
  }
  EXPECT_TRUE(test_support::eventually([&] { return !thread_listed(idle_id); }));
  EXPECT_EQ(runs.load(), after);
}

// ---- The real executable ---------------------------------------------------
// After the banner the adapter goes on to connect to its broker and runs until
// stopped; these tests follow it up to the banner and then stop it. The
// broker address is a loopback port where nothing listens.

constexpr auto kPatience = std::chrono::seconds(30);

struct RunResult {
  std::optional<int> status;  // exit status when it ended by itself
  std::string out;
  std::string err;
};

// Starts adax in `cwd`. When `until` is empty, waits for it to end; else
// waits until `until` shows on standard error or in `log_file`, then stops it.
RunResult run_adax(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& scratch,
                   const std::string& until, const fs::path& log_file = {}) {
  std::vector<std::string> argv = {ADAX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::path here = fs::current_path();
  fs::current_path(cwd);  // the child starts where the test stands
  auto adax = std::make_unique<sim::Process>(
      argv, std::map<std::string, std::string>{{"ADAX_HUB_INFO_PATH", (scratch / "no-hub.json").string()}}, scratch);
  fs::current_path(here);

  RunResult r;
  if (until.empty()) {
    r.status = adax->Wait(kPatience);
  } else {
    auto seen = [&] {
      return adax->Stderr().find(until) != std::string::npos ||
             (!log_file.empty() && read_file(log_file).find(until) != std::string::npos);
    };
    // Also ends when the adapter ended first: the caller's assertions on its
    // output say what went wrong.
    test_support::eventually([&] { return seen() || !adax->Running(); }, kPatience, std::chrono::milliseconds(20));
    adax->Stop();
  }
  r.out = adax->Stdout();
  r.err = adax->Stderr();
  return r;
}

class StartupBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = root_ / "scratch";
    fs::create_directories(scratch_);
    std::string installed = read_file(fs::path(ADAX_SOURCE_DIR) / "defaults" / "config.json");
    ASSERT_FALSE(installed.empty());
    auto doc = nlohmann::json::parse(installed);
    doc["mqtt_server_uri"] = "tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort());
    defaults_ = doc;
  }
  // A work directory with a defaults file.
  fs::path WorkDir(const std::string& name, const nlohmann::json& defaults) {
    write_file(root_ / name / "defaults" / "config.json", *base::json::Write(defaults, base::json::Style::kIndented));
    return root_ / name;
  }
  test_support::TempDir temp_{"adax-startup"};
  const fs::path root_ = temp_.path();
  fs::path scratch_;
  nlohmann::json defaults_;
};

TEST_F(StartupBinaryTest, WorkDirectoryFromTheCommandLine) {
  fs::path wd = WorkDir("wd", defaults_);
  const std::string usage = adapter::Usage(ADAX_BINARY);
  struct Case {
    std::vector<std::string> args;
    std::string work_dir_logged;  // start-up completes and logs this work directory
    std::optional<int> status;    // or the process ends with this status
    std::string out;
    std::string err;  // the whole of standard error, for a process that ends
  } cases[] = {
      // Run from inside the work directory: "./" is used and nothing printed.
      {{}, "./", std::nullopt, "", ""},
      {{"-c", ""}, "./", std::nullopt, "", ""},
      {{"-c", wd.string()}, wd.string(), std::nullopt, "Work dir  " + wd.string() + "\n", ""},
      {{"--c=" + wd.string()}, wd.string(), std::nullopt, "Work dir  " + wd.string() + "\n", ""},
      {{"-x"}, "", 2, "", std::string(ADAX_BINARY) + ": unknown option: -x\n" + usage},
      {{"-c"}, "", 2, "", std::string(ADAX_BINARY) + ": option -c needs a directory\n" + usage},
      {{"-h"}, "", 0, adapter::Help(ADAX_BINARY, "1.1.3"), ""},
  };
  for (const auto& c : cases) {
    std::string label = testing::PrintToString(c.args);
    std::string last_line = "<main> work directory : " + c.work_dir_logged + " ";
    RunResult r = run_adax(c.args, wd, scratch_, c.status ? "" : last_line);
    EXPECT_EQ(r.out, c.out) << label;
    if (c.status) {
      EXPECT_EQ(r.status, c.status) << label;
      EXPECT_EQ(r.err, c.err) << label;
      continue;
    }
    EXPECT_NE(r.err.find(last_line), std::string::npos) << label << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("\x1b[36mINFO\x1b[0m[")) << label << "\n" << r.err;
    std::size_t banner = r.err.find("] --------------Starting adax----------------");
    std::size_t version = r.err.find("] <main> build version: 1.1.3 ");
    EXPECT_NE(banner, std::string::npos) << label;
    EXPECT_NE(version, std::string::npos) << label;
    EXPECT_LT(banner, version) << label;
    EXPECT_LT(version, r.err.find(last_line)) << label;
  }
}

// A configuration that can never work ends with its own status (78), which
// the service manager does not restart.
TEST_F(StartupBinaryTest, ConfigurationThatCannotBeLoadedIsFatal) {
  write_file(root_ / "broken" / "defaults" / "config.json", "not json");
  fs::create_directories(root_ / "empty");
  for (const char* name : {"broken", "empty"}) {
    fs::path wd = root_ / name;
    RunResult r = run_adax({"-c", wd.string()}, root_, scratch_, "");
    EXPECT_EQ(r.status, 78) << name;
    EXPECT_EQ(r.out, "Work dir  " + wd.string() + "\n") << name;
    EXPECT_TRUE(r.err.starts_with("\x1b[31mFATA\x1b[0m[")) << r.err;
    EXPECT_NE(r.err.find("] <main> loading adapter configuration" + std::string(8 + 1 + 1, ' ') +
                         "\x1b[31merror\x1b[0m=\"storage: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Starting adax"), std::string::npos) << name;
  }
}

TEST_F(StartupBinaryTest, ConfiguredLogFileTakesTheBanner) {
  fs::path log = root_ / "logs" / "adax.log";
  nlohmann::json defaults = defaults_;
  defaults["log_file"] = log.string();
  defaults["log_format"] = "json";
  fs::path wd = WorkDir("wd", defaults);

  std::string last = R"("msg":"\u003cmain\u003e work directory : )" + wd.string() + "\"";
  RunResult r = run_adax({"-c", wd.string()}, root_, scratch_, last, log);
  EXPECT_EQ(r.out, "Work dir  " + wd.string() + "\n");
  EXPECT_EQ(r.err.find("Starting adax"), std::string::npos) << r.err;

  std::vector<std::string> lines;
  for (std::istringstream in(read_file(log)); !in.eof();) {
    std::string line;
    if (std::getline(in, line)) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 3u);
  const std::string banner = R"({"level":"info","msg":"--------------Starting adax----------------","time":"####-##-## ##:##:##)";
  const std::string version = R"(","version":"1.1.3"})";
  EXPECT_TRUE(digits_match(lines[0], banner + version) || digits_match(lines[0], banner + ".*" + version))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"info","msg":"\u003cmain\u003e build version: 1.1.3","time":")"))
      << lines[1];
  EXPECT_NE(lines[2].find(last), std::string::npos) << lines[2];
}

}  // namespace
