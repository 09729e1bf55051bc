#include "adapter/stop_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "bus/guarded_thread.hpp"
#include "bus/logger.hpp"

namespace adapter {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* signal_name(std::uint32_t signo) {
  if (signo == SIGTERM) return "SIGTERM";
  if (signo == SIGINT) return "SIGINT";
  return "signal";
}

}  // namespace

bus::Status BlockStopSignals() {
  sigset_t set = stop_signal_set();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return bus::Error(std::string("blocking the stop signals: ") + std::strerror(rc));
  }
  return {};
}

StopSignals::StopSignals(std::stop_source source) : source_(std::move(source)) {
  sigset_t set = stop_signal_set();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Without a signal thread the signals must not stay blocked: their
    // default action (ending the process) is better than none.
    logging::Error(std::string("<main> cannot wait for stop signals: ") + std::strerror(errno));
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::jthread([this] { bus::RunGuarded("<main>", [this] { wait_loop(); }); });
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Wakes the poll; the eventfd's counter cannot overflow from one write.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StopSignals::wait_loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::Error(std::string("<main> waiting for stop signals: ") + std::strerror(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (source_.stop_requested()) {
      logging::Info(std::string("<main> ") + signal_name(info.ssi_signo) + " received, already stopping");
      continue;
    }
    logging::Info(std::string("<main> ") + signal_name(info.ssi_signo) + " received, stopping");
    source_.request_stop();
  }
}

}  // namespace adapter
