#pragma once
// The service manager's end of the notification socket, for tests: a datagram
// socket the test binds (a path in a temporary directory, or a name in the
// abstract namespace) and reads the notifications from, one datagram each.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {

class NotifyListener {
 public:
  // `address`: a path, or '@' and a name in the abstract namespace.
  explicit NotifyListener(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address_.size() >= sizeof sa.sun_path) throw std::runtime_error("address too long: " + address_);
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (address_[0] == '@') {
      sa.sun_path[0] = '\0';
    } else {
      ::unlink(address_.c_str());
      ++length;
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
      throw std::runtime_error("bind " + address_ + ": " + std::strerror(errno));
    }
  }
  ~NotifyListener() {
    ::close(fd_);
    if (address_[0] != '@') ::unlink(address_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& Address() const { return address_; }

  // The next datagram, waiting at most `timeout`; nullopt when none came.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    return TryNext();
  }
  // A datagram already queued, without waiting. A sender's datagram is
  // queued by the time its send returns.
  std::optional<std::string> TryNext() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Reads datagrams until one equals `wanted` (true) or none comes within
  // `timeout` of the one before (false); what was read on the way is added
  // to `seen` when given.
  bool WaitFor(const std::string& wanted, std::chrono::milliseconds timeout, std::string* seen = nullptr) {
    while (auto d = Next(timeout)) {
      if (seen) *seen += *d + "\n";
      if (*d == wanted) return true;
    }
    return false;
  }

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace test_support
