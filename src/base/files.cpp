#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/directories.hpp"
#include "base/file_kind.hpp"
#include "base/path_text.hpp"

namespace base {
namespace {

Error os_error(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// Writes all of `bytes` to `fd`.
Status write_all(int fd, const std::string& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

RegularOpen OpenRegular(const std::string& path, int flags, mode_t create_mode, int dir_fd) {
  RegularOpen out;
  FileDescriptor fd(::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, create_mode));
  struct stat st {};
  if (!fd) {
    out.error = errno;
    // Name what is there when it is no regular file (a FIFO without a
    // reader, a socket, a directory opened for writing).
    const int stat_flags = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(dir_fd, path.c_str(), &st, stat_flags) == 0 && !S_ISREG(st.st_mode)) out.other = st.st_mode;
    return out;
  }
  if (::fstat(fd.get(), &st) != 0) {
    out.call = "fstat";
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.other = st.st_mode;
    return out;
  }
  out.fd = std::move(fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  RegularOpen file = OpenRegular(path, O_RDONLY);
  if (!file.fd) {
    // A FIFO or a directory opens for reading and is named by fstat; a
    // socket cannot be opened at all (ENXIO).
    if (file.other && (file.error == 0 || file.error == ENXIO)) {
      return Error::Format("open {}: not a regular file but {}", path, FileKind(*file.other));
    }
    return os_error(file.call, path, file.error);
  }
  if (file.size > max_bytes) return Error::Format("read {}: file larger than {} bytes", path, max_bytes);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", path, errno);
    }
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) {
      return Error::Format("read {}: file larger than {} bytes", path, max_bytes);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  // One temporary name per file: a leftover of a save that was killed is
  // removed here, and never read by a load.
  const std::string temporary = path + std::string(kTemporarySuffix);
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return os_error("unlink", temporary, errno);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return os_error("open", temporary, errno);
  auto written = write_all(fd.get(), temporary, bytes);
  if (written && ::fsync(fd.get()) != 0) written = os_error("fsync", temporary, errno);
  if (fd.Close() != 0 && written) written = os_error("close", temporary, errno);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = os_error("rename", temporary, errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  return SyncDirectory(ParentPath(path));
}

}  // namespace base
