#pragma once
// Files as every layer uses them: opened without blocking and used only when
// they are regular files, read whole within a bound, and replaced atomically.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace base {

// What OpenRegular found: the file, or why there is none.
struct RegularOpen {
  FileDescriptor fd;       // the file, when it opened and is a regular file
  std::uint64_t size = 0;  // its size then
  // Otherwise: the call that failed ("open" or "fstat") and its errno, or
  // error 0 when the file opened but is not a regular file.
  const char* call = "open";
  int error = 0;
  // What is there instead of a regular file, when that is known: from fstat
  // of the file opened, or from a stat after an open that failed (a FIFO
  // without a reader opened for writing, a socket, a directory opened for
  // writing, ...).
  std::optional<mode_t> other;
};

// Opens `path` (relative to the directory `dir_fd`; AT_FDCWD for the working
// directory) with `flags` plus O_NONBLOCK, O_CLOEXEC and O_NOCTTY, and keeps
// it only when fstat says it is a regular file. Without O_NONBLOCK opening a
// FIFO waits for its other end, and a device may block its reader or writer
// for ever. `create_mode` is used with O_CREAT. O_NOFOLLOW in `flags` also
// keeps the stat after a failed open from following a symbolic link.
RegularOpen OpenRegular(const std::string& path, int flags, mode_t create_mode = 0, int dir_fd = AT_FDCWD);

// Far beyond any configuration, manifest or hub information file, small
// beside a hub's memory.
inline constexpr std::size_t kMaxFileBytes = 8u << 20;

// Reads a whole regular file of at most `max_bytes`. Nothing blocks: the file
// is opened without waiting (a FIFO, a device or a socket in its place is
// refused, not read). Errors: "open <path>: <reason>", "open <path>: not a
// regular file but a FIFO" (a directory, a character device, ...),
// "fstat <path>: <reason>", "read <path>: <reason>", "read <path>: file
// larger than N bytes".
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kMaxFileBytes);

// Appended to a file's path to name the temporary file it is written to.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Replaces the file at `path` with `bytes`: writes path + kTemporarySuffix in
// the same directory (created with `mode`, narrowed by the umask), flushes
// it to disk, renames it over `path` and flushes the directory. A kill at any
// moment leaves `path` with its old or its new content; a leftover temporary
// file from such a kill is removed by the next write. Errors name the
// failing call: "open|write|fsync|close|rename|unlink <path>: <reason>".
Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace base
