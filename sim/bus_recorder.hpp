#pragma once
// A bus recorder for tests: its own MQTT client that subscribes to every topic
// ("#") or to the given topics, keeps each (topic, payload) it receives in
// arrival order, and publishes raw payloads. It reconnects and subscribes
// again by itself when the broker restarts.
//
//   sim::BusRecorder rec(broker.Uri());
//   rec.Publish("pt:j1/mt:cmd/rt:discovery", "{}");
//   ASSERT_TRUE(rec.WaitForCount("pt:j1/mt:evt/rt:discovery", 1, 5s));

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
class iaction_listener;
}

namespace sim {

struct Recorded {
  std::string topic;
  std::string payload;
};

class BusRecorder {
 public:
  // Connects and subscribes; throws std::runtime_error when that fails within
  // `timeout` (tests cannot go on without it).
  explicit BusRecorder(const std::string& uri, std::vector<std::string> topics = {"#"},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~BusRecorder();

  BusRecorder(const BusRecorder&) = delete;
  BusRecorder& operator=(const BusRecorder&) = delete;

  // Everything received so far, in arrival order.
  std::vector<Recorded> Messages() const;
  // The payloads received on exactly this topic.
  std::vector<std::string> PayloadsOn(const std::string& topic) const;

  // Waits until `pred` holds for what was received, at most `timeout`; returns
  // whether it held.
  bool WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits until at least `n` messages arrived on exactly `topic`.
  bool WaitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) const;

  // Publishes raw bytes and waits until the client has handed them over.
  // Throws std::runtime_error on failure.
  void Publish(const std::string& topic, const std::string& payload, int qos = 1);

  // Forgets what was received.
  void Clear();

  // Waits until the client is connected and its subscriptions are in place
  // (after a broker restart).
  bool WaitConnected(std::chrono::milliseconds timeout) const;

 private:
  void on_connected();

  std::vector<std::string> topics_;

  mutable std::mutex mu_;  // guards received_ and subscribed_
  mutable std::condition_variable cv_;
  std::vector<Recorded> received_;
  bool subscribed_ = false;

  // Last, so that the client (and its callbacks) goes first.
  std::unique_ptr<mqtt::iaction_listener> listener_;  // marks the subscriptions done
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace sim
