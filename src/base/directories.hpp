#pragma once
// Making the directories a file goes into, and flushing a directory's
// entries to disk.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace base {

// Makes `dir` and any missing parents, each with `mode` (less the umask);
// a directory that exists is taken as it is, "" is the working directory.
// With `sync_new`, each new directory's entry is flushed to disk through
// its parent before anything goes into it (a parent that cannot be opened
// is left to the system). Errors: "<dir> is not a directory" for a path
// that exists as something else, "mkdir <dir>: <reason>".
Status MakeDirectories(const std::string& dir, mode_t mode, bool sync_new);

// Flushes a directory's entries (a file created or renamed in it) to disk;
// "" is the working directory. Errors: "open <dir>: <reason>",
// "fsync <dir>: <reason>".
Status SyncDirectory(const std::string& dir);

}  // namespace base
