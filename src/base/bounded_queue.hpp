#pragma once
// A bounded first-in first-out queue between threads: blocking pop, push with
// a time-out, non-blocking push, close. Capacity 0 makes a hand-over queue:
// a sender waits until a receiver takes the item.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Queues the item if there is room (or, with capacity 0, a receiver waiting).
  bool TryPush(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || !has_room_locked()) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Waits at most `timeout` for room; false when it ran out or the queue closed.
  template <typename Rep, typename Period>
  bool PushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!not_full_.wait_until(lk, deadline, [&] { return closed_ || has_room_locked(); })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      // Hand-over: wait until a receiver has taken this item.
      std::uint64_t mine = pushed_;
      if (!taken_cv_.wait_until(lk, deadline, [&] { return closed_ || taken_ >= mine; })) {
        // Nobody took it in time: it is still the one queued item; withdraw it.
        if (taken_ < mine && !items_.empty()) {
          items_.pop_back();
          --pushed_;
        }
        return false;
      }
      return taken_ >= mine;
    }
    return true;
  }

  // Waits for room without a bound; false when the queue closed.
  bool Push(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || has_room_locked(); });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      std::uint64_t mine = pushed_;
      taken_cv_.wait(lk, [&] { return closed_ || taken_ >= mine; });
      return taken_ >= mine;
    }
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    ++waiting_;
    not_full_.notify_one();
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return take_locked();
  }

  // As Pop, but also gives up when the stop token is triggered.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lk(mu_);
    ++waiting_;
    not_full_.notify_one();
    std::condition_variable_any& cv = not_empty_;
    cv.wait(lk, stop, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return take_locked();
  }

  // Waits at most `timeout` for an item.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    ++waiting_;
    not_full_.notify_one();
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return take_locked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return take_locked();
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  bool has_room_locked() const {
    if (capacity_ == 0) return items_.empty() && waiting_ > 0;
    return items_.size() < capacity_;
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    taken_cv_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::condition_variable_any taken_cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;    // receivers blocked in a pop
  std::uint64_t pushed_ = 0;   // items pushed so far (hand-over bookkeeping)
  std::uint64_t taken_ = 0;    // items taken so far
  bool closed_ = false;
};

}  // namespace base
