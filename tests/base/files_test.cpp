#include "base/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/file_descriptor.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A descriptor is closed exactly once: a moved-from or released owner never
// closes the number again, which by then may name another file.
TEST(FileDescriptor, ClosesOnceAndNeverWhatItGaveUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::FileDescriptor write_end(ends[1]);
  {
    base::FileDescriptor first(ends[0]);
    base::FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), ends[0]);
    second = base::FileDescriptor();  // closes the read end
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
    // The lowest free number is taken again: a second close of ends[0] by
    // `first` or `second` would close this one.
    base::FileDescriptor reused(::dup(write_end.get()));
    ASSERT_EQ(reused.get(), ends[0]);
    first.reset();
    second.reset();
    EXPECT_NE(::fcntl(reused.get(), F_GETFD), -1);
  }
  const int kept = write_end.release();
  EXPECT_FALSE(write_end.valid());
  write_end.reset();
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "released, so not closed";
  EXPECT_EQ(::close(kept), 0);
}

TEST(ReadFile, ReadsUpToTheLimitAndNoMore) {
  TempDir dir("adax-files");
  const std::string path = (dir.path() / "file.json").string();
  write_file(path, std::string(20000, 'x'));  // more than one read's buffer
  auto whole = base::ReadFile(path, 20000);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->size(), 20000u);
  auto cut = base::ReadFile(path, 19999);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "read " + path + ": file larger than 19999 bytes");
}

// Only a regular file is read, and nothing blocks: a FIFO without a writer
// holds an ordinary open for ever, a device may never end.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir("adax-files");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after "open <path>: "
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file but a FIFO"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file but a directory"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file but a character device"},
      {"socket", [](const fs::path& p) { ASSERT_TRUE(test_support::make_socket_file(p)) << p; },
       "not a regular file but a socket"},
      {"missing", [](const fs::path&) {}, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    c.make(path);
    ASSERT_FALSE(HasFatalFailure());
    auto read = base::ReadFile(path.string());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "open " + path.string() + ": " + c.error);
  }
}

// Opened for writing, a FIFO without a reader fails at once (it would wait
// for one) and is named for what it is.
TEST(OpenRegular, NamesAFifoOpenedForWritingWithoutWaiting) {
  TempDir dir("adax-files");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const base::RegularOpen opened = base::OpenRegular(fifo.string(), O_WRONLY | O_APPEND);
  EXPECT_FALSE(opened.fd.valid());
  EXPECT_EQ(opened.error, ENXIO);
  ASSERT_TRUE(opened.other.has_value());
  EXPECT_TRUE(S_ISFIFO(*opened.other));

  write_file(dir.path() / "plain", "12345");
  const base::RegularOpen plain = base::OpenRegular((dir.path() / "plain").string(), O_RDONLY);
  ASSERT_TRUE(plain.fd.valid());
  EXPECT_EQ(plain.size, 5u);
  EXPECT_FALSE(plain.other.has_value());
}

TEST(WriteFileAtomically, ReplacesWholeAndReportsTheFailingStep) {
  TempDir dir("adax-files");
  const std::string path = (dir.path() / "file.json").string();
  ASSERT_TRUE(base::WriteFileAtomically(path, "first", 0640).ok());
  ASSERT_TRUE(base::WriteFileAtomically(path, "second", 0640).ok());
  EXPECT_EQ(read_file(path), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  const base::Status missing = base::WriteFileAtomically((dir.path() / "no/such/dir/f").string(), "x", 0640);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text(), HasSubstr("open " + (dir.path() / "no/such/dir/f.tmp").string() + ": "));
}

// A write that fails half way (the file size limit here, a full disk on a
// hub) leaves the old file whole and no temporary file behind. Run in a
// child: the limit holds for the whole process.
TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir("adax-files");
  const std::string path = (dir.path() / "file.json").string();
  ASSERT_TRUE(base::WriteFileAtomically(path, "the old content", 0640).ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const base::Status s = base::WriteFileAtomically(path, std::string(64, 'n'), 0640);
    const std::string expected = "write " + path + ".tmp: " + std::strerror(EFBIG);
    ::_exit(s.ok() ? 1 : s.error().text() == expected ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: another error";
  EXPECT_EQ(read_file(path), "the old content");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
