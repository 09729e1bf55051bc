#pragma once
// One adapter per work directory. Two adapters on the same directory would
// both answer every bus command, both send every target to the heater cloud
// and overwrite each other's saves; so before the configuration is loaded
// the adapter takes an exclusive lock (flock) on the data directory itself
// and keeps it for as long as it runs. The kernel releases it when the
// process ends in any way, so a killed adapter never blocks the next start.
// Once it holds the lock the adapter notes its process ID in "adax.lock" in
// the data directory, which lets a second adapter name it; the note is a
// courtesy only, and a note that cannot be written does not cost the lock.
//
//   auto lock = adapter::LockWorkDir(workdir);
//   if (!lock) base::logging::Fatal("<main> " + lock.error().text());  // another adapter runs
//   for (auto& w : lock->warnings) base::logging::Warn(w);   // once the log is set up

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace adapter {

inline constexpr std::string_view kLockFileName = "adax.lock";

// The lock, held until destruction (or the process's end).
class WorkDirLock {
 public:
  WorkDirLock() = default;
  explicit WorkDirLock(base::FileDescriptor fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }

  // What the caller should log once its log is set up: the lock could not be
  // taken for a reason other than another adapter (the data directory cannot
  // be made or opened, ...) and the adapter runs without it; the process ID
  // could not be noted; or the data directory is open to others.
  std::vector<std::string> warnings;

 private:
  base::FileDescriptor fd_;  // the data directory, flocked
};

// Takes the lock for work directory `workdir`, creating its data directory
// (0770) when missing. Fails only when another process holds the lock:
// "another adax already runs on the work directory <dir> (process <pid>)",
// or "... (process unknown)" when the note names no process that runs under
// the caller's own name.
base::Result<WorkDirLock> LockWorkDir(std::string_view workdir);

// The warning for a data directory whose mode lets others read or write it
// (it holds the broker password), or an empty text.
std::string DataDirModeWarning(const std::string& dir, mode_t mode);

}  // namespace adapter
