/*
 * Closes a held descriptor when it is replaced or on request.
 */
#include "base/file_descriptor.hpp"

#include <unistd.h>

namespace base {

void FileDescriptor::reset(int fd) noexcept {
  // Resetting to the descriptor already held keeps it open.
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::Close() {
  if (fd_ < 0) return 0;
  return ::close(release());
}

}  // namespace base
