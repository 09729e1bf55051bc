#pragma once
// Writing one log line to a descriptor: what the logger does for standard
// error and the rotating log file does for its file.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::logging {

// Writes `text` to `fd` with one write call (retried on EINTR only), so that
// a line is whole or cut short but never mixed with another writer's. `torn`
// says the previous line was cut short (a full disk or pipe behind the
// descriptor): the text then starts on a fresh line, and `torn` is updated
// from what this call wrote. Returns the bytes written (the fresh line break
// included) and how many were asked for, or -1 with errno set.
struct LineWrite {
  std::int64_t written = 0;
  std::size_t wanted = 0;
};
LineWrite WriteLine(int fd, std::string_view text, bool& torn);

}  // namespace base::logging
