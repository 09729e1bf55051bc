#include "base/rotating_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

sys_time<milliseconds> t0() { return sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9} + milliseconds{7}; }

using test_support::read_file;
using test_support::write_file;

// File name -> content of every file in `dir`.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// An entry of exactly `n` bytes, line break included, tagged with `tag`.
std::string entry(char tag, std::size_t n) { return std::string(n - 1, tag) + "\n"; }

class RotatingFileTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"adax-rot"};
  const fs::path dir_ = temp_.path();
};

TEST_F(RotatingFileTest, BackupNamesInUtc) {
  setenv("TZ", "AEST-10", 1);
  struct Case {
    std::string file;
    sys_time<milliseconds> at;
    std::string want;
  } cases[] = {
      {"adax.log", t0(), "adax-2024-03-05T14-07-09.007.log"},
      {"adax.log", sys_days{year{2039} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{999},
       "adax-2039-12-31T23-59-59.999.log"},
      {"adax", t0(), "adax-2024-03-05T14-07-09.007"},
      {"my.app.log", t0(), "my.app-2024-03-05T14-07-09.007.log"},
  };
  for (const auto& c : cases) {
    base::logging::RotatingFile f(dir_ / "logs" / c.file);
    EXPECT_EQ(f.BackupName(c.at), dir_ / "logs" / c.want);
  }
  unsetenv("TZ");
}

TEST_F(RotatingFileTest, RotatesPastLimitAndKeepsTwoBackups) {
  int tick = 0;
  base::logging::RotatingFile f(dir_ / "adax.log", 100, 2, [&] { return t0() + seconds{tick++}; });
  write_file(dir_ / "adax-notes.log", "not a backup");
  // Two 50-byte entries fill the file exactly; each third one starts a new file.
  for (char tag : std::string("abcdefghij")) ASSERT_TRUE(f.Write(entry(tag, 50)).ok()) << tag;

  // Four rotations made backups at t0+0s..t0+3s; the two oldest were deleted.
  std::map<std::string, std::string> want = {
      {"adax.log", entry('i', 50) + entry('j', 50)},
      {"adax-2024-03-05T14-07-11.007.log", entry('e', 50) + entry('f', 50)},
      {"adax-2024-03-05T14-07-12.007.log", entry('g', 50) + entry('h', 50)},
      {"adax-notes.log", "not a backup"},
  };
  EXPECT_EQ(listing(dir_), want);
}

// However the log's path is written (no directory part at all: the working
// directory; doubled slashes, "." parts, a directory still to be made), the
// backups land beside the file and only the two newest are kept.
TEST_F(RotatingFileTest, RotatesBesideTheFileHoweverItsPathIsWritten) {
  struct Case {
    std::string path;  // relative to the working directory
    std::string dir;   // where the log and its backups end up, ditto
  } cases[] = {
      {"adax.log", "."},
      {"./adax.log", "."},
      {"logs//adax.log", "logs"},
      {"logs/./new//adax.log", "logs/new"},
      {"../cwd/adax.log", "."},
  };
  const fs::path old_cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path cwd = dir_ / ("case" + std::to_string(&c - cases)) / "cwd";
    fs::create_directories(cwd);
    fs::current_path(cwd);
    {
      int tick = 0;
      base::logging::RotatingFile f(c.path, 10, 2, [&] { return t0() + seconds{tick++}; });
      write_file(fs::path(c.dir) / "adax-notes.log", "not a backup");
      for (char tag : std::string("abcd")) EXPECT_TRUE(f.Write(entry(tag, 10)).ok()) << tag;
    }
    fs::current_path(old_cwd);
    std::map<std::string, std::string> want = {
        {"adax.log", entry('d', 10)},
        {"adax-2024-03-05T14-07-10.007.log", entry('b', 10)},
        {"adax-2024-03-05T14-07-11.007.log", entry('c', 10)},
        {"adax-notes.log", "not a backup"},
    };
    EXPECT_EQ(listing(cwd / c.dir), want);
  }
}

TEST_F(RotatingFileTest, SameMillisecondNeverOverwritesABackup) {
  base::logging::RotatingFile f(dir_ / "adax.log", 10, 5, [] { return t0(); });
  for (char tag : std::string("abc")) ASSERT_TRUE(f.Write(entry(tag, 10)).ok());
  std::map<std::string, std::string> want = {
      {"adax.log", entry('c', 10)},
      {"adax-2024-03-05T14-07-09.007.log", entry('a', 10)},
      {"adax-2024-03-05T14-07-09.008.log", entry('b', 10)},
  };
  EXPECT_EQ(listing(dir_), want);
}

TEST_F(RotatingFileTest, OpensOnFirstWriteAndAppendsToExisting) {
  struct Case {
    std::string existing;  // empty: no file
    std::string write;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"", "new\n", {{"adax.log", "new\n"}}},
      {"old\n", "new\n", {{"adax.log", "old\nnew\n"}}},
      // A line cut short by an earlier process does not swallow the next.
      {"old\ntor", "new\n", {{"adax.log", "old\ntor\nnew\n"}}},
      // The existing file cannot take the entry: it is rotated first.
      {entry('o', 18), "new\n", {{"adax.log", "new\n"}, {"adax-2024-03-05T14-07-09.007.log", entry('o', 18)}}},
  };
  for (const auto& c : cases) {
    fs::path sub = dir_ / ("case" + std::to_string(&c - cases));
    fs::create_directory(sub);
    if (!c.existing.empty()) write_file(sub / "adax.log", c.existing);
    base::logging::RotatingFile f(sub / "adax.log", 20, 2, [] { return t0(); });
    EXPECT_EQ(fs::exists(sub / "adax.log"), !c.existing.empty()) << "opened before the first write";
    ASSERT_TRUE(f.Write(c.write).ok());
    EXPECT_EQ(listing(sub), c.want);
  }
}

// The log is for the hub's owner and group only, whatever the umask lets
// through: new directories 0750, new files 0640, also a file that replaces a
// more open one at rotation.
TEST_F(RotatingFileTest, CreatesFilesAndDirectoriesForOwnerAndGroupOnly) {
  const mode_t old_umask = ::umask(0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  {
    base::logging::RotatingFile f(dir_ / "a" / "b" / "adax.log");
    ASSERT_TRUE(f.Write("x\n").ok());
  }
  write_file(dir_ / "open.log", "old\n");
  fs::permissions(dir_ / "open.log", fs::perms(0666));
  {
    base::logging::RotatingFile f(dir_ / "open.log", 10, 2, [] { return t0(); });
    ASSERT_TRUE(f.Write(entry('n', 10)).ok());
  }
  ::umask(old_umask);
  EXPECT_EQ(read_file(dir_ / "a" / "b" / "adax.log"), "x\n");
  EXPECT_EQ(mode(dir_ / "a"), 0750u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0750u);
  EXPECT_EQ(mode(dir_ / "a" / "b" / "adax.log"), 0640u);
  EXPECT_EQ(read_file(dir_ / "open.log"), entry('n', 10));
  EXPECT_EQ(mode(dir_ / "open.log"), 0640u);
}

// A write that fills the file system part-way (here the file size limit)
// leaves the entry cut short; the next entry starts on a line of its own and
// is whole.
TEST_F(RotatingFileTest, AnEntryCutShortDoesNotGlueTheNextOneToIt) {
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);

  base::logging::RotatingFile f(dir_ / "adax.log");
  ASSERT_TRUE(f.Write("first\n").ok());
  rlimit cut = old_limit;
  cut.rlim_cur = 10;  // "first\n" and four bytes of the next entry
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  const base::Status torn = f.Write("second\n");
  const base::Status refused = f.Write("third\n");  // nothing fits: lost whole
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(torn.ok());
  EXPECT_NE(torn.error().text().find("4 of 7 bytes written"), std::string::npos) << torn.error().text();
  EXPECT_FALSE(refused.ok());
  ASSERT_TRUE(f.Write("fourth\n").ok());
  ASSERT_TRUE(f.Write("fifth\n").ok());
  EXPECT_EQ(read_file(dir_ / "adax.log"), "first\nseco\nfourth\nfifth\n");
}

TEST_F(RotatingFileTest, FailuresAreReturned) {
  write_file(dir_ / "plain", "a file");
  fs::create_directory(dir_ / "adir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string entry;
    std::string error_part;
  } cases[] = {
      {dir_ / "plain" / "logs" / "adax.log", "x\n", "can't make directories for new logfile"},
      {dir_ / "adir", "x\n", "is not a regular file but a directory"},
      // Without a reader an ordinary open would wait for one for ever.
      {dir_ / "fifo", "x\n", "is not a regular file but a FIFO"},
      {dir_ / "big.log", entry('b', 11), "write length 11 exceeds maximum file size 10"},
  };
  for (const auto& c : cases) {
    base::logging::RotatingFile f(c.path, 10);
    auto st = f.Write(c.entry);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_NE(st.error().text().find(c.error_part), std::string::npos) << st.error().text();
  }
  EXPECT_FALSE(fs::exists(dir_ / "big.log"));
  EXPECT_TRUE(fs::is_directory(dir_ / "adir"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
}

// A log file whose directory cannot be made: one warning names the file and
// the reason, the log goes to standard error, and once the way is clear the
// file is made and written again.
TEST_F(RotatingFileTest, TheLoggerFallsBackToStandardErrorAndTriesTheFileAgain) {
  write_file(dir_ / "plain", "a file");
  const fs::path log = dir_ / "plain" / "adax.log";
  base::logging::SetSinkRetry(milliseconds(0));
  base::logging::SetSink(std::make_shared<base::logging::RotatingFile>(log));
  testing::internal::CaptureStderr();
  base::logging::Info("to standard error");
  base::logging::Info("also to standard error");
  fs::remove(dir_ / "plain");
  base::logging::Info("to the file again");
  std::string err = testing::internal::GetCapturedStderr();
  base::logging::SetSink(nullptr);
  base::logging::SetSinkRetry(base::logging::kDefaultSinkRetry);

  const std::string warning = "Failed to write to log " + log.string() + ", logging to standard error";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << "one warning only: " << err;
  EXPECT_NE(err.find("can't make directories for new logfile: " + (dir_ / "plain").string() + " is not a directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("also to standard error"), std::string::npos);
  EXPECT_EQ(err.find("to the file again"), std::string::npos);
  EXPECT_NE(read_file(log).find("to the file again"), std::string::npos);
  EXPECT_EQ(read_file(log).find("standard error"), std::string::npos);
}

TEST_F(RotatingFileTest, RotatesPastFiveMebibytes) {
  base::logging::RotatingFile f(dir_ / "adax.log", base::logging::RotatingFile::kDefaultMaxBytes, 2, [] { return t0(); });
  const std::string line = entry('x', 1024);
  for (int i = 0; i < 5 * 1024; ++i) ASSERT_TRUE(f.Write(line).ok());
  EXPECT_EQ(fs::file_size(dir_ / "adax.log"), 5'242'880u);
  EXPECT_FALSE(fs::exists(dir_ / "adax-2024-03-05T14-07-09.007.log"));
  ASSERT_TRUE(f.Write("next\n").ok());
  EXPECT_EQ(fs::file_size(dir_ / "adax-2024-03-05T14-07-09.007.log"), 5'242'880u);
  EXPECT_EQ(read_file(dir_ / "adax.log"), "next\n");
}

}  // namespace
