#pragma once
// The kind of a file, as error texts name it.

#include <sys/types.h>

#include <string_view>

namespace base {

// What kind of file a mode describes, for error texts: "a regular file",
// "a directory", "a FIFO", "a character device", "a block device",
// "a socket", "a symbolic link", else "not a file".
std::string_view FileKind(mode_t mode);

}  // namespace base
