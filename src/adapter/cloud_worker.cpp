// The router's cloud lane: one thread running tasks in order.

#include "adapter/cloud_worker.hpp"

#include "base/guarded_thread.hpp"

namespace adapter {

CloudWorker::CloudWorker(std::size_t capacity)
    : capacity_(capacity),
      thread_([this](std::stop_token stop) { base::RunGuarded("<QUIBRouter>", [&] { run(stop); }); }) {}

CloudWorker::~CloudWorker() { Stop(); }

bool CloudWorker::queue_locked(Clock::time_point due, Task task, bool scheduled) {
  if (stopped_) return false;
  tasks_.emplace(std::make_pair(due, posted_++), Queued{std::move(task), scheduled});
  if (scheduled) ++scheduled_;
  wake_.notify_one();
  return true;
}

bool CloudWorker::TryPost(Task task) {
  std::lock_guard lk(mu_);
  if (tasks_.size() - scheduled_ >= capacity_) return false;
  return queue_locked(Clock::now(), std::move(task), false);
}

bool CloudWorker::Post(Task task) {
  std::lock_guard lk(mu_);
  return queue_locked(Clock::now(), std::move(task), false);
}

bool CloudWorker::PostAfter(Clock::duration delay, Task task) {
  std::lock_guard lk(mu_);
  return queue_locked(Clock::now() + delay, std::move(task), true);
}

std::size_t CloudWorker::Waiting() const {
  std::lock_guard lk(mu_);
  return tasks_.size() - scheduled_;
}

std::size_t CloudWorker::Scheduled() const {
  std::lock_guard lk(mu_);
  return scheduled_;
}

bool CloudWorker::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void CloudWorker::Close() {
  decltype(tasks_) dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    dropped_ += dropped.size();
    scheduled_ = 0;
    wake_.notify_all();
  }
  // What the dropped tasks hold goes here, outside the lock.
}

std::size_t CloudWorker::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return 0;
    stopping_ = true;
  }
  Close();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  return std::exchange(dropped_, 0);
}

void CloudWorker::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // stopped_ is seen as soon as Stop begins, even before its stop request.
  while (!stop.stop_requested() && !stopped_) {
    if (tasks_.empty()) {
      // Woken by a new task or the stop.
      wake_.wait(lk, stop, [&] { return !tasks_.empty() || stopped_; });
      continue;
    }
    auto first = tasks_.begin();
    if (first->first.first > Clock::now()) {
      // The earliest task is a delayed one: sleep until it is due, or until
      // an earlier task or the stop arrives.
      const auto due = first->first.first;
      wake_.wait_until(lk, stop, due,
                       [&] { return stopped_ || tasks_.empty() || tasks_.begin()->first.first < due; });
      continue;
    }
    Task task = std::move(first->second.task);
    if (first->second.scheduled) --scheduled_;
    tasks_.erase(first);
    lk.unlock();
    base::RunStep("<QUIBRouter>", task);
    task = nullptr;  // what the task holds goes before the next one starts
    lk.lock();
  }
}

}  // namespace adapter
