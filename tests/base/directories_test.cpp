/*
 * Runs directory creation and directory syncing against a real temporary tree. One table of paths
 * goes through the creation call, and the modes on disk and the untouched plain file are checked
 * afterwards. The rows share that tree, so its existing entries must be in place before the loop
 * starts.
 */
#include "base/directories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

// Zero stands for a missing path or one that is no directory, so the non-zero modes expected below
// also prove that the directory exists.
mode_t DirectoryMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return st.st_mode & 07777;
}

// Missing parents are made with the mode asked for; what exists is taken as
// it is; a file in the way, at the directory or above it, is named.
TEST(Directories, MakesMissingParentsAndNamesAFileInTheWay) {
  test_support::TempDir temp{"adax-dirs"};
  const fs::path root = temp.path();
  test_support::write_file(root / "plain", "a file");
  fs::create_directory(root / "kept");
  fs::permissions(root / "kept", fs::perms(0700));
  // The umask is cleared because mkdir takes its bits away: under 077, the 0750 asked for would
  // arrive as 0700.
  const mode_t old_umask = ::umask(0);

  struct Case {
    fs::path dir;
    bool sync_new;
    std::string error;  // empty: made
  } cases[] = {
      {root / "a" / "b" / "c", true, ""},
      {root / "d" / "e/", false, ""},
      {root / "kept", true, ""},
      {root / "plain", true, (root / "plain").string() + " is not a directory"},
      {root / "plain" / "x" / "y", false, (root / "plain").string() + " is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const base::Status made = base::MakeDirectories(c.dir.string(), 0750, c.sync_new);
    if (c.error.empty()) {
      EXPECT_TRUE(made.ok()) << made.error().text();
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().text(), c.error);
    }
  }
  ::umask(old_umask);

  EXPECT_EQ(DirectoryMode(root / "a"), 0750u);
  EXPECT_EQ(DirectoryMode(root / "a" / "b" / "c"), 0750u);
  EXPECT_EQ(DirectoryMode(root / "d" / "e"), 0750u);
  EXPECT_EQ(DirectoryMode(root / "kept"), 0700u);
  EXPECT_EQ(test_support::read_file(root / "plain"), "a file");
  // An empty path leaves nothing to make and counts as success.
  EXPECT_TRUE(base::MakeDirectories("", 0750, true).ok());

  EXPECT_TRUE(base::SyncDirectory((root / "a").string()).ok());
  const base::Status missing = base::SyncDirectory((root / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (root / "missing").string() + ": No such file or directory");
}

}  // namespace
