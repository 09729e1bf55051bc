#pragma once
// The router's cloud lane: one thread that runs tasks one at a time, in the
// order they were handed over. Every command that calls the heater cloud,
// and every change that must follow one, runs here, so such commands never
// overlap and never overtake each other, while the delivery thread goes on
// answering reads (the router's header has the rule).
//
//   adapter::CloudWorker worker(32);
//   if (!worker.TryPost([] { ... })) { ... }   // full: the caller drops the command
//   worker.Post([] { ... });                    // always queued (internal work)
//   worker.PostAfter(2s, [] { ... });           // scheduled: runs once the delay has passed
//   worker.Close();                             // at a stop request: nothing more is started
//   std::size_t dropped = worker.Stop();        // joins; queued tasks are dropped
//
// The bound counts the tasks waiting to run now (commands), never the
// scheduled ones: those are retries whose callers keep at most one per thing
// they retry, so a burst of them never shuts the commands out.
// A task that throws is logged ("<QUIBRouter> caught a failure") and the
// worker goes on with the next one. Tasks are never run after Close or Stop.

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

  // `capacity` bounds the tasks TryPost accepts while others wait to run
  // (scheduled tasks are not counted); Post and PostAfter are not bounded by
  // it (their callers bound themselves).
  explicit CloudWorker(std::size_t capacity);
  // Stops and joins (Stop).
  ~CloudWorker();

  CloudWorker(const CloudWorker&) = delete;
  CloudWorker& operator=(const CloudWorker&) = delete;

  // Queues the task unless `capacity` tasks posted with TryPost or Post
  // already wait (or the worker has closed); never waits.
  bool TryPost(Task task);
  // Queues the task whatever the number waiting; false only after Stop.
  bool Post(Task task);
  // Schedules the task to run once `delay` has passed, after the tasks that
  // were due before it; false only after Close or Stop.
  bool PostAfter(Clock::duration delay, Task task);

  // Tasks posted with TryPost or Post still waiting to run (not the one
  // running, not the scheduled ones).
  std::size_t Waiting() const;
  // Tasks posted with PostAfter not yet run.
  std::size_t Scheduled() const;
  // Close or Stop has begun: nothing more is queued or started.
  bool Stopped() const;

  // Closes the lane without waiting: nothing more is queued, no task is
  // started after the one in hand, and the queued tasks are dropped (Stop
  // counts them). Safe from any thread, a stop callback included.
  void Close();
  // Closes the lane, then ends the thread after the task in hand (whose
  // cloud calls the caller cancels) and joins it. Returns how many queued
  // tasks Close and Stop dropped, scheduled ones included; 0 on a second
  // call.
  std::size_t Stop();

 private:
  void run(std::stop_token stop);
  struct Queued {
    Task task;
    bool scheduled = false;  // posted with PostAfter
  };
  bool queue_locked(Clock::time_point due, Task task, bool scheduled);

  std::size_t capacity_;
  mutable std::mutex mu_;            // guards everything below
  std::condition_variable_any wake_;
  // Tasks by due time; tasks due at the same moment run in the order posted.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Queued> tasks_;
  std::size_t scheduled_ = 0;  // how many of tasks_ are scheduled ones
  std::uint64_t posted_ = 0;
  std::size_t dropped_ = 0;    // by Close, until Stop reports them
  bool stopped_ = false;       // closed: nothing queued or started any more
  bool stopping_ = false;      // Stop has been called

  std::jthread thread_;  // last: started once the fields above exist
};

}  // namespace adapter
