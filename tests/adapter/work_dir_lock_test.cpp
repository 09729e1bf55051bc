#include "adapter/work_dir_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
      {"lock_file_is_a_fifo",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0750));
         ASSERT_EQ(::mkfifo((data / "adax.lock").c_str(), 0600), 0);
       },
       false, "{data}/adax.lock is not a regular file but a FIFO; running without the lock"},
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
    if (auto at = want.find("{data}"); at != std::string::npos) want.replace(at, 6, data.string());
    ASSERT_EQ(lock->warnings.size(), 1u);
    EXPECT_THAT(lock->warnings[0], HasSubstr("<main> "));
    EXPECT_THAT(lock->warnings[0], HasSubstr(want));
  }
}

}  // namespace
