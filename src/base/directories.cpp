/*
 * Makes directory paths from the top down and flushes directory entries to disk. MakeDirectories
 * calls itself on the parent until it meets a path that exists, then makes the missing levels on
 * the way back. With sync_new it passes each new level's parent to SyncDirectory before the next
 * level is made.
 */
#include "base/directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_descriptor.hpp"
#include "base/path_text.hpp"

namespace base {

namespace {

Error os_error(const char* op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message());
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MakeDirectories(const std::string& dir, mode_t mode, bool sync_new) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Format("{} is not a directory", dir);
  }
  const std::string parent = ParentPath(dir);
  // A path that is its own parent would otherwise recurse for ever.
  if (!parent.empty() && parent != dir) {
    if (auto made = MakeDirectories(parent, mode, sync_new); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat in is_directory can overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (err == EEXIST && is_directory(dir)) return {};
    if (err == EEXIST) return Error::Format("{} is not a directory", dir);
    return os_error("mkdir", dir, err);
  }
  // The result is dropped, so a failed flush does not fail the call.
  if (sync_new) (void)SyncDirectory(parent);
  return {};
}

Status SyncDirectory(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error("open", path, errno);
  if (::fsync(fd.get()) != 0) return os_error("fsync", path, errno);
  return {};
}

}  // namespace base
