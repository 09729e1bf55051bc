#pragma once
// The orderly stop: SIGTERM and SIGINT are blocked in every thread and taken
// by one thread of our own (through a signalfd), which requests a stop on a
// std::stop_source. The start-up, the run sequence and their waits observe
// that source's token; nothing runs inside a signal handler. The same thread
// takes SIGHUP, SIGUSR1 and SIGUSR2, logs them and otherwise ignores them
// (the log file is not reopened: the adapter rotates it itself). SIGPIPE is
// ignored. Between signals the thread runs the process's periodic chores
// (the memory figures, the service watchdog), so that no chore needs a
// thread of its own.
//
//   int main() {
//     adapter::BlockSignals();              // before any thread exists
//     std::stop_source stop;
//     adapter::StopSignals signals(stop, {adapter::kMemStatsPeriod, adapter::LogMemFigures});
//                                           // the signal thread, before the
//     ...                                   // configuration is loaded
//     adapter::Run(config, {}, stop.get_token());
//   }

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace adapter {

// Ignores SIGPIPE and blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2
// for the calling thread; threads created after it inherit the mask. Call it
// in main before any thread is created.
base::Status BlockSignals();

// Work the signal thread does every `period` (the first time a full period
// after the start); none when `run` is empty. What it throws is logged.
struct Chore {
  std::chrono::milliseconds period{0};
  std::function<void()> run;
};

class StopSignals {
 public:
  // Starts the signal thread. The signals must be blocked already.
  // When the thread cannot be set up, the signals are unblocked again for
  // the calling thread and keep their default action (and the chore is not
  // run).
  explicit StopSignals(std::stop_source source, Chore chore = {});
  // As above, with several chores, each on its own period (those with no
  // work or no period are left out).
  StopSignals(std::stop_source source, std::vector<Chore> chores);
  // Ends and joins the signal thread.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait_loop();

  std::stop_source source_;
  std::vector<Chore> chores_;
  base::FileDescriptor signal_fd_;
  base::FileDescriptor wake_fd_;  // written by the destructor to end the thread
  std::jthread thread_;  // last: started after the descriptors exist
};

}  // namespace adapter
