#pragma once
// The router's cloud lane: one thread that runs tasks one at a time, in the
// order they were handed over. Every command that calls the heater cloud or
// changes stored state runs here, so such commands never overlap and never
// overtake each other, while the delivery thread goes on answering reads.
//
//   adapter::CloudWorker worker(32);
//   if (!worker.TryPost([] { ... })) { ... }   // full: the caller drops the command
//   worker.Post([] { ... });                    // always queued (internal work)
//   worker.PostAfter(2s, [] { ... });           // queued once the delay has passed
//   std::size_t dropped = worker.Stop();        // joins; queued tasks are dropped
//
// A task that throws is logged ("<QUIBRouter> caught a failure") and the
// worker goes on with the next one. Tasks are never run after Stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace adapter {

class CloudWorker {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // `capacity` bounds the tasks TryPost accepts while others wait; Post and
  // PostAfter are not bounded by it (their callers bound themselves).
  explicit CloudWorker(std::size_t capacity);
  // Stops and joins (Stop).
  ~CloudWorker();

  CloudWorker(const CloudWorker&) = delete;
  CloudWorker& operator=(const CloudWorker&) = delete;

  // Queues the task unless `capacity` tasks already wait (or the worker has
  // stopped); never waits.
  bool TryPost(Task task);
  // Queues the task whatever the number waiting; false only after Stop.
  bool Post(Task task);
  // Queues the task to run once `delay` has passed, after the tasks that were
  // due before it; false only after Stop.
  bool PostAfter(Clock::duration delay, Task task);

  // Tasks waiting, delayed ones included (not the one running).
  std::size_t Waiting() const;
  // Stop has begun: nothing more is queued or started.
  bool Stopped() const;

  // Ends the thread after the task in hand (whose cloud calls the caller
  // cancels) and joins it. Returns how many queued tasks were dropped; 0 on
  // a second call.
  std::size_t Stop();

 private:
  void run(std::stop_token stop);
  bool queue_locked(Clock::time_point due, Task task);

  std::size_t capacity_;
  mutable std::mutex mu_;            // guards everything below
  std::condition_variable_any wake_;
  // Tasks by due time; tasks due at the same moment run in the order posted.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
  std::uint64_t posted_ = 0;
  bool stopped_ = false;

  std::jthread thread_;  // last: started once the fields above exist
};

}  // namespace adapter
