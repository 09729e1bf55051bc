#include "adapter/work_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file_kind.hpp"
#include "framework/storage.hpp"

namespace adapter {

namespace {

constexpr mode_t kDataDirMode = 0770;  // as the configuration storage makes it
constexpr mode_t kLockFileMode = 0660;

std::string data_dir_of(std::string_view workdir) {
  std::string dir = (std::filesystem::path(workdir) / "data").lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string without_lock(std::string_view workdir, const std::string& why) {
  return fmt::format("<main> cannot lock the work directory {}: {}; running without the lock", workdir, why);
}

// The process ID at the start of the lock file, or "unknown".
std::string holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid.push_back(text[i]);
  return pid.empty() ? "unknown" : pid;
}

}  // namespace

WorkDirLock::~WorkDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

WorkDirLock& WorkDirLock::operator=(WorkDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    warnings = std::move(other.warnings);
  }
  return *this;
}

std::string DataDirModeWarning(const std::string& dir, mode_t mode) {
  if ((mode & 0006) == 0) return {};
  return fmt::format("<main> the data directory {} has mode {:04o}: others can read or change the stored "
                     "configuration, the broker password among it",
                     dir, static_cast<unsigned>(mode & 07777));
}

bus::Result<WorkDirLock> LockWorkDir(std::string_view workdir) {
  WorkDirLock lock;
  const std::string dir = data_dir_of(workdir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      lock.warnings.push_back(without_lock(workdir, fmt::format("stat {}: {}", dir, std::strerror(errno))));
      return lock;
    }
    // Only the data directory itself: a work directory that is missing
    // altogether fails the configuration load just after.
    if (::mkdir(dir.c_str(), kDataDirMode) != 0 && errno != EEXIST) {
      lock.warnings.push_back(without_lock(workdir, fmt::format("mkdir {}: {}", dir, std::strerror(errno))));
      return lock;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    lock.warnings.push_back(
        without_lock(workdir, fmt::format("{} is not a directory but {}", dir, bus::FileKind(st.st_mode))));
    return lock;
  } else if (auto warning = DataDirModeWarning(dir, st.st_mode); !warning.empty()) {
    lock.warnings.push_back(std::move(warning));
  }

  // Opened without waiting and without following a link; a lock file that
  // cannot be written (a read-only data directory) still locks when read.
  const std::string path = dir + "/" + std::string(kLockFileName);
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    lock.warnings.push_back(without_lock(workdir, fmt::format("open {}: {}", path, std::strerror(errno))));
    return lock;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISREG(st.st_mode) ? fmt::format("fstat {}: {}", path, std::strerror(errno))
                                                : fmt::format("{} is not a regular file but {}", path,
                                                              bus::FileKind(st.st_mode));
    ::close(fd);
    lock.warnings.push_back(without_lock(workdir, why));
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const std::string holder = holder_of(fd);
      ::close(fd);
      return bus::Error::Format("another adax already runs on the work directory {} (process {})", workdir,
                                holder);
    }
    ::close(fd);
    lock.warnings.push_back(without_lock(workdir, fmt::format("flock {}: {}", path, std::strerror(err))));
    return lock;
  }
  if (writable) {
    // Written over the old content, then cut to length: a reader never sees
    // an empty file, and at worst the digits of a previous holder.
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
      [[maybe_unused]] int rc = ::ftruncate(fd, static_cast<off_t>(pid.size()));
    }
  }
  std::vector<std::string> warnings = std::move(lock.warnings);
  lock = WorkDirLock(fd);
  lock.warnings = std::move(warnings);
  return lock;
}

}  // namespace adapter
