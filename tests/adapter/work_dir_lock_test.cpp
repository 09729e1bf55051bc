#include "adapter/work_dir_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::read_file;
using test_support::TempDir;

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A lock on a fresh work directory makes its data directory and names this
// process; a second lock (a flock on another open file description, as a
// second adapter's would be) is refused with the holder's process ID; once
// the first is gone the directory can be locked again.
TEST(WorkDirLock, OneHolderAtATimeNamedByItsProcessID) {
  TempDir dir("adax-lock");
  const mode_t old_umask = ::umask(0);
  auto first = adapter::LockWorkDir(dir.path().string());
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(first->warnings.empty()) << first->warnings.front();
  EXPECT_EQ(Mode(dir.path() / "data"), 0770u);
  EXPECT_EQ(read_file(dir.path() / "data" / "adax.lock"), std::to_string(::getpid()) + "\n");

  auto second = adapter::LockWorkDir(dir.path().string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "another adax already runs on the work directory " + dir.path().string() +
                                       " (process " + std::to_string(::getpid()) + ")");

  *first = adapter::WorkDirLock();  // released
  auto third = adapter::LockWorkDir(dir.path().string());
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_TRUE(third->held());
}

// What keeps the lock from being taken, other than another adapter, does not
// stop the adapter: it runs without the lock and says why. A data directory
// open to others is named with its mode.
TEST(WorkDirLock, WarnsWhereItCannotLockOrTheDirectoryIsOpen) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& data);
    bool held;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"data_dir_open_to_others",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0777));
       },
       true, "the data directory {data} has mode 0777: others can read or change"},
      {"data_dir_readable_by_others",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0774));
       },
       true, "has mode 0774"},
      {"data_dir_private",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0771));
       },
       true, ""},
      {"data_is_a_file", [](const fs::path& data) { test_support::write_file(data, "x"); }, false,
       "{data} is not a directory but a regular file; running without the lock"},
      // What sits where the process ID is noted does not cost the lock.
      {"lock_file_is_a_fifo",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0750));
         ASSERT_EQ(::mkfifo((data / "adax.lock").c_str(), 0600), 0);
       },
       true, "cannot note the process ID in {data}/adax.lock: "},
      {"lock_file_is_a_directory",
       [](const fs::path& data) {
         fs::create_directories(data / "adax.lock");
         fs::permissions(data, fs::perms(0750));
       },
       true, "cannot note the process ID in {data}/adax.lock: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("adax-lock");
    const fs::path data = dir.path() / "data";
    c.prepare(data);
    auto lock = adapter::LockWorkDir(dir.path().string());
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_EQ(lock->held(), c.held);
    if (c.warning.empty()) {
      EXPECT_TRUE(lock->warnings.empty()) << lock->warnings.front();
      continue;
    }
    std::string want = c.warning;
    for (auto at = want.find("{data}"); at != std::string::npos; at = want.find("{data}"))
      want.replace(at, 6, data.string());
    ASSERT_EQ(lock->warnings.size(), 1u);
    EXPECT_THAT(lock->warnings[0], HasSubstr("<main> "));
    EXPECT_THAT(lock->warnings[0], HasSubstr(want));
  }
}

// Where the process ID cannot be noted (a FIFO or a directory in its place,
// or a file left behind by a run as another user, with that run's process ID
// in it), the lock is held all the same: a second lock on the directory is
// refused, naming no process.
TEST(WorkDirLock, ANoteThatCannotBeWrittenKeepsTheLockExclusive) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& note);
  };
  std::vector<Case> cases = {
      {"fifo", [](const fs::path& note) { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& note) { fs::create_directories(note); }},
  };
  // Permission bits do not keep root from writing.
  if (::geteuid() != 0) {
    cases.push_back({"read_only_file_of_an_earlier_run", [](const fs::path& note) {
                       test_support::write_file(note, "1\n");
                       fs::permissions(note, fs::perms(0440));
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("adax-lock");
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0770));
    c.prepare(data / "adax.lock");

    auto first = adapter::LockWorkDir(dir.path().string());
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_TRUE(first->held());
    ASSERT_EQ(first->warnings.size(), 1u);
    EXPECT_THAT(first->warnings[0],
                HasSubstr("<main> cannot note the process ID in " + (data / "adax.lock").string()));
    EXPECT_THAT(first->warnings[0], HasSubstr("the work directory is locked all the same"));

    auto second = adapter::LockWorkDir(dir.path().string());
    ASSERT_FALSE(second.ok());
    const std::string want = "another adax already runs on the work directory " + dir.path().string();
    EXPECT_EQ(second.error().text(), want + " (process unknown)");
  }
}

// A running process of another name, under a process ID that an earlier
// holder left in the note.
class OtherProcess {
 public:
  OtherProcess() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      ::prctl(PR_SET_NAME, "not-the-adapter", 0, 0, 0);
      char byte;
      // Until the parent closes its end (or ends).
      while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    hold_ = fds[1];
  }
  ~OtherProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child runs under its new name.
  bool renamed() const {
    return read_file("/proc/" + std::to_string(pid_) + "/comm") == "not-the-adapter\n";
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

// The second adapter names the holder only when the noted process ID belongs
// to a process that runs under the caller's own name; an earlier holder's ID,
// now taken by an unrelated process or by none, is "unknown".
TEST(WorkDirLock, NamesTheHolderOnlyWhenItIsARunningAdapter) {
  OtherProcess other;
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(test_support::eventually([&] { return other.renamed(); }));
  const std::string pid_max = read_file("/proc/sys/kernel/pid_max");
  ASSERT_FALSE(pid_max.empty());

  const std::string self = std::to_string(::getpid());
  const struct {
    const char* name;
    std::string note;
    std::string holder;
  } cases[] = {
      {"this_process", self + "\n", self},
      {"another_name", std::to_string(other.pid()) + "\n", "unknown"},
      {"no_such_process", std::to_string(std::stol(pid_max)) + "\n", "unknown"},
      {"empty", "", "unknown"},
      {"not_a_number", "adax\n", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("adax-lock");
    auto first = adapter::LockWorkDir(dir.path().string());
    ASSERT_TRUE(first.ok()) << first.error().text();
    test_support::write_file(dir.path() / "data" / "adax.lock", c.note);

    auto second = adapter::LockWorkDir(dir.path().string());
    ASSERT_FALSE(second.ok());
    const std::string want = "another adax already runs on the work directory " + dir.path().string();
    EXPECT_EQ(second.error().text(), want + " (process " + c.holder + ")");
  }
}

}  // namespace
