#pragma once
// An owning file descriptor: closes what it holds exactly once, when it is
// destroyed, reset or assigned over, unless the descriptor was released.

namespace base {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes ownership of `fd` (a negative value holds nothing).
  explicit FileDescriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; holds nothing afterwards.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes what it holds and returns close's result (0, or -1 with errno
  // set), for a caller that must know whether written data got out. The
  // descriptor is given up either way: close is never retried.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace base
