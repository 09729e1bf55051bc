/*
 * Relays bytes between loopback clients and one loopback port on a single background thread, which
 * alone opens, reads and closes the relayed sockets. Close and Open only change state under the
 * mutex; the thread looks at it at the start of each round, and the 20 ms poll limit keeps an idle
 * relay from missing a change for long. Close then waits on the condition variable until the
 * thread reports that the connections are gone.
 */
#include "sim/tcp_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/broker.hpp"

namespace sim {
namespace {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies what is readable on `from` to `to`; false when either side is done.
bool pump(int from, int to) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  // Zero is the peer's end of stream. The caller then closes both sockets, so a half-close is not
  // passed on.
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // A send may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE.
    const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

TcpGate::TcpGate(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ListenOnLoopback(port_, "tcp gate");
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

TcpGate::~TcpGate() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string TcpGate::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void TcpGate::Close() {
  std::unique_lock lk(mu_);
  open_ = false;
  // Each call takes a number, so overlapping calls 4 and 5 can both be met by one pass that sets
  // closes_done_ to 5.
  const std::uint64_t mine = ++close_requests_;
  cv_.wait(lk, [&] { return closes_done_ >= mine; });
}

void TcpGate::Open() {
  std::lock_guard lk(mu_);
  open_ = true;
}

void TcpGate::serve(std::stop_token stop) {
  std::vector<std::pair<int, int>> pairs;  // (client, target)
  const auto drop = [](std::pair<int, int>& p) {
    ::close(p.first);
    ::close(p.second);
  };
  while (!stop.stop_requested()) {
    bool open;
    std::uint64_t requested;
    {
      std::lock_guard lk(mu_);
      open = open_;
      requested = close_requests_;
    }
    // Reading closes_done_ without the lock works because only this thread writes it.
    if (requested != closes_done_) {
      for (auto& p : pairs) drop(p);
      pairs.clear();
      {
        std::lock_guard lk(mu_);
        closes_done_ = requested;
      }
      cv_.notify_all();
    }

    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const auto& [client, target] : pairs) {
      fds.push_back({client, POLLIN, 0});
      fds.push_back({target, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;

    std::vector<bool> done(pairs.size(), false);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Entry 0 is the listener, so pair 1 has entries 3 and 4.
      const short from_client = fds[1 + 2 * i].revents;
      const short from_target = fds[2 + 2 * i].revents;
      if (from_client != 0 && !pump(pairs[i].first, pairs[i].second)) done[i] = true;
      if (!done[i] && from_target != 0 && !pump(pairs[i].second, pairs[i].first)) done[i] = true;
    }
    // Going backwards, an erase shifts only pairs already visited.
    for (std::size_t i = pairs.size(); i-- > 0;) {
      if (!done[i]) continue;
      drop(pairs[i]);
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Read again: an Open during the poll counts for a connection it let in.
      {
        std::lock_guard lk(mu_);
        open = open_;
      }
      const int target = open ? connect_loopback(target_port_) : -1;
      if (target < 0) {
        ::close(client);
      } else {
        pairs.emplace_back(client, target);
      }
    }
  }
  for (auto& p : pairs) drop(p);
  std::lock_guard lk(mu_);
  // Frees a Close still waiting when the loop ends.
  closes_done_ = close_requests_;
  cv_.notify_all();
}

}  // namespace sim
