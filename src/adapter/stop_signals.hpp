#pragma once
// The orderly stop: SIGTERM and SIGINT are blocked in every thread and taken
// by one thread of our own (through a signalfd), which requests a stop on a
// std::stop_source. The run sequence and its waits observe that source's
// token; nothing runs inside a signal handler.
//
//   int main() {
//     adapter::BlockStopSignals();          // before any thread exists
//     std::stop_source stop;
//     adapter::StopSignals signals(stop);   // the signal thread
//     ...
//     adapter::Run(config, {}, stop.get_token());
//   }

#include <stop_token>
#include <thread>

#include "bus/error.hpp"

namespace adapter {

// Blocks SIGTERM and SIGINT for the calling thread; threads created after it
// inherit the mask. Call it in main before any thread is created.
bus::Status BlockStopSignals();

class StopSignals {
 public:
  // Starts the signal thread. SIGTERM and SIGINT must be blocked already.
  // When the thread cannot be set up, the signals are unblocked again for
  // the calling thread and keep their default action.
  explicit StopSignals(std::stop_source source);
  // Ends and joins the signal thread.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait_loop();

  std::stop_source source_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;    // written by the destructor to end the thread
  std::jthread thread_;  // last: started after the descriptors exist
};

}  // namespace adapter
