#include "sim/raw_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/broker.hpp"

namespace sim {

RawListener::RawListener(Answer answer) : answer_(answer) {
  listen_fd_ = ListenOnLoopback(port_, "raw listener");
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

RawListener::~RawListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void RawListener::serve(std::stop_token stop) {
  static constexpr char kPlain[] =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
      "Bad Request\n";
  std::vector<int> open;  // accepted connections, kept (kNothing) or awaiting their first bytes
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (int fd : open) fds.push_back({fd, POLLIN, 0});
    // The stop is seen within a poll period; every wake-up before that is a
    // connection or its bytes.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;

    for (std::size_t i = open.size(); i-- > 0;) {
      const short ready = fds[1 + i].revents;
      if (ready == 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(open[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n > 0 && answer_ == Answer::kNothing) continue;  // read and dropped, never answered
      if (n > 0) {
        // Whatever else came is read first, so that the close is an orderly
        // end after the answer rather than a reset.
        while (::recv(open[i], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        [[maybe_unused]] ssize_t w = ::send(open[i], kPlain, std::strlen(kPlain), MSG_NOSIGNAL);
      }
      ::close(open[i]);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (answer_ == Answer::kClose) {
        ::close(client);
      } else {
        open.push_back(client);
      }
    }
  }
  for (int fd : open) ::close(fd);
}

}  // namespace sim
