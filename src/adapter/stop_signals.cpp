#include "adapter/stop_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/guarded_thread.hpp"
#include "base/logger.hpp"

namespace adapter {

namespace {

// The signals the signal thread takes: the two that stop the adapter and
// three that a hub's other services or an operator may send by mistake or
// habit, whose default action would end the process without a word.
sigset_t taken_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

const char* signal_name(std::uint32_t signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return "signal";
  }
}

bool stops(std::uint32_t signo) { return signo == SIGTERM || signo == SIGINT; }

}  // namespace

base::Status BlockSignals() {
  // A write to a pipe or socket whose reader went away (standard error piped
  // into a program that ended, the broker's socket) is an error the writer
  // sees, not the end of the process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    return base::Error(std::string("ignoring SIGPIPE: ") + std::strerror(errno));
  }
  sigset_t set = taken_signal_set();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Error(std::string("blocking the stop signals: ") + std::strerror(rc));
  }
  return {};
}

StopSignals::StopSignals(std::stop_source source, Chore chore)
    : StopSignals(std::move(source), std::vector<Chore>{std::move(chore)}) {}

StopSignals::StopSignals(std::stop_source source, std::vector<Chore> chores) : source_(std::move(source)) {
  for (auto& chore : chores) {
    if (chore.run && chore.period.count() > 0) chores_.push_back(std::move(chore));
  }
  sigset_t set = taken_signal_set();
  signal_fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!signal_fd_ || !wake_fd_) {
    // Without a signal thread the signals must not stay blocked: their
    // default action (ending the process) is better than none.
    base::logging::Error(std::string("<main> cannot wait for stop signals: ") + std::strerror(errno));
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::jthread([this] { base::RunGuarded("<main>", [this] { wait_loop(); }); });
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Wakes the poll; the eventfd's counter cannot overflow from one write.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
  }
}

void StopSignals::wait_loop() {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> next_chore;
  const auto start = Clock::now();
  for (const auto& chore : chores_) next_chore.push_back(start + chore.period);
  for (;;) {
    int timeout_ms = -1;
    if (!chores_.empty()) {
      bool ran = false;
      for (std::size_t i = 0; i < chores_.size(); ++i) {
        if (Clock::now() < next_chore[i]) continue;
        base::RunStep("<main>", chores_[i].run);
        // Like a ticker, the ticks missed while the chore ran are skipped.
        const auto after = Clock::now();
        do next_chore[i] += chores_[i].period;
        while (next_chore[i] <= after);
        ran = true;
      }
      if (ran) continue;
      // Rounded up, so that the wake-up is never early; at most a day at a
      // time, well within an int of milliseconds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *std::min_element(next_chore.begin(), next_chore.end()) - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 86'400'000));
    }
    pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready == 0) continue;  // a chore is due
    if (ready < 0) {
      if (errno == EINTR) continue;
      base::logging::Error(std::string("<main> waiting for stop signals: ") + std::strerror(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (!stops(info.ssi_signo)) {
      base::logging::Info(std::string("<main> ") + signal_name(info.ssi_signo) + " received, ignored");
      continue;
    }
    if (source_.stop_requested()) {
      base::logging::Info(std::string("<main> ") + signal_name(info.ssi_signo) + " received, already stopping");
      continue;
    }
    // The stop first: the line goes to a log (standard error) that may block.
    source_.request_stop();
    base::logging::Info(std::string("<main> ") + signal_name(info.ssi_signo) + " received, stopping");
  }
}

}  // namespace adapter
