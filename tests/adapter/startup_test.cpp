// Start-up: the command line, the log set-up, the memory figures task, and
// the real executable from its first line to the banner.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/command_line.hpp"
#include "adapter/log_setup.hpp"
#include "adapter/mem_stats.hpp"
#include "bus/logger.hpp"

namespace {

namespace fs = std::filesystem;
using adapter::CommandLine;
using Outcome = adapter::CommandLine::Outcome;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::path(testing::TempDir()) / "startupXXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Puts the logger back to its start-up defaults.
void reset_logger() {
  logging::SetSink(nullptr);
  logging::SetLevel(logging::Level::kInfo);
  logging::SetFormat(logging::Format::kText);
  logging::SetReportCaller(false);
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
      {{"-c", "a", "rest", "-x"}, Outcome::kRun, "a", ""},  // options end at the first other argument
      {{"--", "-x"}, Outcome::kRun, "", ""},
      {{"-"}, Outcome::kRun, "", ""},
      {{"-x"}, Outcome::kError, "", "flag provided but not defined: -x"},
      {{"--verbose=1"}, Outcome::kError, "", "flag provided but not defined: -verbose"},
      {{"-C", "a"}, Outcome::kError, "", "flag provided but not defined: -C"},
      {{"-c"}, Outcome::kError, "", "flag needs an argument: -c"},
      {{"---c", "a"}, Outcome::kError, "", "bad flag syntax: ---c"},
      {{"-=a"}, Outcome::kError, "", "bad flag syntax: -=a"},
      {{"-h"}, Outcome::kHelp, "", ""},
      {{"--help"}, Outcome::kHelp, "", ""},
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
  fs::path dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string file;  // relative to the temporary directory; empty: none
    std::string level;
    std::string format;
    logging::Level want_level;
    logging::Format want_format;
    bool want_caller;
  } cases[] = {
      {"", "info", "text", logging::Level::kInfo, logging::Format::kText, false},
      {"", "verbose", "json", logging::Level::kDebug, logging::Format::kJson, false},
      {"", "", "JSON", logging::Level::kDebug, logging::Format::kText, false},
      {"", "WARN", "", logging::Level::kWarning, logging::Format::kText, false},
      {"logs/a.log", "Trace", "json", logging::Level::kTrace, logging::Format::kJson, true},
      {"logs/b.log", "error", "text", logging::Level::kError, logging::Format::kText, false},
  };
  for (const auto& c : cases) {
    std::string label = c.file + "|" + c.level + "|" + c.format;
    std::string file = c.file.empty() ? "" : (dir / c.file).string();
    adapter::SetupLog(file, c.level, c.format);
    EXPECT_EQ(logging::GetLevel(), c.want_level) << label;
    EXPECT_EQ(logging::GetFormat(), c.want_format) << label;
    EXPECT_EQ(logging::ReportCaller(), c.want_caller) << label;

    testing::internal::CaptureStderr();
    logging::Error("<main> where does this go");
    std::string err = testing::internal::GetCapturedStderr();
    reset_logger();

    std::string written = file.empty() ? err : read_file(file);
    EXPECT_NE(written.find("where does this go"), std::string::npos) << label;
    if (!file.empty()) {
      EXPECT_EQ(err, "") << label;
    }
    EXPECT_EQ(written.find("\"func\":") != std::string::npos, c.want_caller && c.want_format == logging::Format::kJson)
        << label;
  }
  // Only the two configured files were created.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"logs/a.log", "logs/b.log"}));
  fs::remove_all(dir);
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
  block[0] = 1;
  block[kBlock - 1] = 2;
  adapter::MemFigures during = adapter::ReadMemFigures();
  release.count_down();

  EXPECT_EQ(during.threads, before.threads + 3);
  EXPECT_GE(during.alloc_bytes, before.alloc_bytes + kBlock);
  EXPECT_GE(during.sys_bytes, during.alloc_bytes);
  EXPECT_EQ(block[0] + block[kBlock - 1], 3);
}

TEST(MemStatsTest, LogsOnlyAtTrace) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::SetSink(sink);
  for (auto level : {logging::Level::kPanic, logging::Level::kError, logging::Level::kInfo, logging::Level::kDebug}) {
    logging::SetLevel(level);
    adapter::MemStats::Tick();
  }
  EXPECT_TRUE(sink->Entries().empty());

  logging::SetLevel(logging::Level::kTrace);
  adapter::MemStats::Tick();
  auto entries = sink->Entries();
  reset_logger();
  ASSERT_EQ(entries.size(), 1u);
  // Written at info level.
  EXPECT_TRUE(entries[0].starts_with("\x1b[36mINFO\x1b[0m")) << entries[0];
  EXPECT_TRUE(std::regex_search(
      entries[0], std::regex(R"( <mem> stats: map\[alloc:\d+ MB gc_cycles:0 sys:\d+ MB threads:\d+ total_alloc:\d+ MB\] )")))
      << entries[0];
}

TEST(MemStatsTest, TaskTicksUntilDestroyed) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::SetSink(sink);
  logging::SetLevel(logging::Level::kTrace);
  {
    adapter::MemStats task(std::chrono::milliseconds(5));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink->Entries().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_GE(sink->Entries().size(), 2u);
  // Destroyed in the middle of a long period: stops at once instead of
  // sleeping the period out (a hang here is the fault).
  { adapter::MemStats idle(std::chrono::hours(1)); }
  reset_logger();
}

// ---- The real executable ---------------------------------------------------

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

RunResult run_adax(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& scratch) {
  fs::path out_path = scratch / "stdout";
  fs::path err_path = scratch / "stderr";
  std::vector<std::string> all = {ADAX_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult r;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

class StartupBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    scratch_ = root_ / "scratch";
    fs::create_directories(scratch_);
    defaults_ = read_file(fs::path(ADAX_SOURCE_DIR) / "defaults" / "config.json");
    ASSERT_FALSE(defaults_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }
  // A work directory with the installed defaults file.
  fs::path WorkDir(const std::string& name) {
    write_file(root_ / name / "defaults" / "config.json", defaults_);
    return root_ / name;
  }
  fs::path root_, scratch_;
  std::string defaults_;
};

TEST_F(StartupBinaryTest, WorkDirectoryFromTheCommandLine) {
  fs::path wd = WorkDir("wd");
  const std::string usage = std::string("Usage of ") + ADAX_BINARY + ":\n  -c string\n    \tWork dir\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_contains;  // checked when not empty
    std::string err_exact;     // checked when not empty
  } cases[] = {
      // Run from inside the work directory: "./" is used and nothing printed.
      {{}, 0, "", "<main> work directory : ./ ", ""},
      {{"-c", ""}, 0, "", "<main> work directory : ./ ", ""},
      {{"-c", wd.string()}, 0, "Work dir  " + wd.string() + "\n", "<main> work directory : " + wd.string() + " ", ""},
      {{"--c=" + wd.string()}, 0, "Work dir  " + wd.string() + "\n", "<main> work directory : " + wd.string(), ""},
      {{"-x"}, 2, "", "", "flag provided but not defined: -x\n" + usage},
      {{"-c"}, 2, "", "", "flag needs an argument: -c\n" + usage},
      {{"-h"}, 0, "", "", usage},
  };
  for (const auto& c : cases) {
    std::string label = testing::PrintToString(c.args);
    RunResult r = run_adax(c.args, wd, scratch_);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    if (!c.err_exact.empty()) {
      EXPECT_EQ(r.err, c.err_exact) << label;
    }
    if (!c.err_contains.empty()) {
      EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << label << "\n" << r.err;
      EXPECT_TRUE(r.err.starts_with("\x1b[36mINFO\x1b[0m[")) << label;
      EXPECT_NE(r.err.find("] --------------Starting adax----------------"), std::string::npos) << label;
      EXPECT_NE(r.err.find("] <main> build version: 1.1.3 "), std::string::npos) << label;
    }
  }
}

TEST_F(StartupBinaryTest, ConfigurationThatCannotBeLoadedIsFatal) {
  write_file(root_ / "broken" / "defaults" / "config.json", "not json");
  fs::create_directories(root_ / "empty");
  for (const char* name : {"broken", "empty"}) {
    fs::path wd = root_ / name;
    RunResult r = run_adax({"-c", wd.string()}, root_, scratch_);
    EXPECT_EQ(r.status, 1) << name;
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
  fs::path wd = root_ / "wd";
  fs::path log = root_ / "logs" / "adax.log";
  std::string config = defaults_;
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"log_file\": \"\"", "\"log_file\": \"" + log.string() + "\""},
                          {"\"log_format\": \"text\"", "\"log_format\": \"json\""}}) {
    auto at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  }
  write_file(wd / "defaults" / "config.json", config);

  RunResult r = run_adax({"-c", wd.string()}, root_, scratch_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string written = read_file(log);
  EXPECT_TRUE(std::regex_search(
      written, std::regex(R"(^\{"level":"info","msg":"--------------Starting adax----------------","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,3})?"\}
\{"level":"info","msg":"\\u003cmain\\u003e build version: 1.1.3","time":"[^"]+"\}
)")))
      << written;
  EXPECT_NE(written.find(R"("msg":"\u003cmain\u003e work directory : )" + wd.string() + "\""), std::string::npos)
      << written;
}

}  // namespace
