/*
 * Puts one line out in a single write call, carrying the caller's `torn` flag from call to call.
 */
#include "base/line_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base::logging {

LineWrite WriteLine(int fd, std::string_view text, bool& torn) {
  std::string fresh_line;
  std::string_view out = text;
  if (torn) {
    fresh_line.reserve(text.size() + 1);
    fresh_line.push_back('\n');
    fresh_line.append(text);
    out = fresh_line;
  }
  ssize_t w;
  do {
    w = ::write(fd, out.data(), out.size());
  } while (w < 0 && errno == EINTR);
  // A failed or empty write leaves `torn` unchanged, so a pending line break is still owed.
  if (w > 0) torn = out[static_cast<std::size_t>(w) - 1] != '\n';
  return {static_cast<std::int64_t>(w), out.size()};
}

}  // namespace base::logging
