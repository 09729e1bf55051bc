#include "adapter/work_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file_kind.hpp"
#include "base/path_text.hpp"
#include "base/files.hpp"

namespace adapter {

namespace {

constexpr mode_t kDataDirMode = 0770;  // as the configuration storage makes it
constexpr mode_t kLockFileMode = 0660;

std::string data_dir_of(std::string_view workdir) {
  std::string dir = base::NormalPath(base::JoinPath(workdir, "data"));
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string without_lock(std::string_view workdir, const std::string& why) {
  return fmt::format("<main> cannot lock the work directory {}: {}; running without the lock", workdir, why);
}

// The first line of /proc/PID/comm (of /proc/self/comm for "self"), or an
// empty text.
std::string comm_of(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/comm";
  const base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char text[64] = {};
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return {};
  std::string comm(text, static_cast<std::size_t>(n));
  if (auto eol = comm.find('\n'); eol != std::string::npos) comm.resize(eol);
  return comm;
}

// The holder named by the note in the data directory, or "unknown". The note
// is written only after the lock is taken, so it may still hold the digits of
// an earlier holder whose process ID now belongs to something else: a process
// is named only while it runs under the same name as this one.
std::string holder_of(int dir_fd) {
  const base::RegularOpen note = base::OpenRegular(std::string(kLockFileName), O_RDONLY | O_NOFOLLOW, 0, dir_fd);
  char text[32] = {};
  ssize_t n = 0;
  if (note.fd) n = ::pread(note.fd.get(), text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid.push_back(text[i]);
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return "unknown";
  const std::string comm = comm_of(pid);
  if (comm.empty() || comm != comm_of("self")) return "unknown";
  return pid;
}

// Notes this process's ID in the data directory for a second adapter to name.
// Written over the old content, then cut to length: a reader never sees an
// empty file, and at worst the digits of a previous holder (which it checks).
// Returns an error text, or an empty one.
std::string note_holder(int dir_fd, const std::string& path) {
  const base::RegularOpen note =
      base::OpenRegular(std::string(kLockFileName), O_WRONLY | O_CREAT | O_NOFOLLOW, kLockFileMode, dir_fd);
  if (!note.fd) {
    if (note.error == 0) return fmt::format("{} is not a regular file but {}", path, base::FileKind(*note.other));
    return fmt::format("{} {}: {}", note.call, path, std::strerror(note.error));
  }
  const int fd = note.fd.get();
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0); n != static_cast<ssize_t>(pid.size())) {
    return n < 0 ? fmt::format("write {}: {}", path, std::strerror(errno))
                 : fmt::format("write {}: {} of {} bytes written", path, n, pid.size());
  }
  if (::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
    return fmt::format("truncate {}: {}", path, std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string DataDirModeWarning(const std::string& dir, mode_t mode) {
  if ((mode & 0006) == 0) return {};
  return fmt::format("<main> the data directory {} has mode {:04o}: others can read or change the stored "
                     "configuration, the broker password among it",
                     dir, static_cast<unsigned>(mode & 07777));
}

base::Result<WorkDirLock> LockWorkDir(std::string_view workdir) {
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
        without_lock(workdir, fmt::format("{} is not a directory but {}", dir, base::FileKind(st.st_mode))));
    return lock;
  } else if (auto warning = DataDirModeWarning(dir, st.st_mode); !warning.empty()) {
    lock.warnings.push_back(std::move(warning));
  }

  // The lock is taken on the data directory itself: opening it needs no more
  // than the adapter needs anyway to read its configuration, so no file left
  // behind with other owners or of another kind can cost the lock.
  base::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    lock.warnings.push_back(without_lock(workdir, fmt::format("open {}: {}", dir, std::strerror(errno))));
    return lock;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return base::Error::Format("another adax already runs on the work directory {} (process {})", workdir,
                                holder_of(fd.get()));
    }
    lock.warnings.push_back(without_lock(workdir, fmt::format("flock {}: {}", dir, std::strerror(err))));
    return lock;
  }
  const std::string path = dir + "/" + std::string(kLockFileName);
  if (auto why = note_holder(fd.get(), path); !why.empty()) {
    lock.warnings.push_back(fmt::format(
        "<main> cannot note the process ID in {}: {}; the work directory is locked all the same", path, why));
  }
  std::vector<std::string> warnings = std::move(lock.warnings);
  lock = WorkDirLock(std::move(fd));
  lock.warnings = std::move(warnings);
  return lock;
}

}  // namespace adapter
