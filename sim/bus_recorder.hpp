#pragma once
// A bus recorder for tests: its own MQTT client that subscribes to every topic
// ("#") or to the given topics, keeps each (topic, payload) it receives in
// arrival order, and publishes raw payloads. It reconnects and subscribes
// again by itself when the broker restarts. Its connection sets TCP_NODELAY,
// as the adapter's does; the client library's own thread runs its network
// loop.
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

struct mosquitto;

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

  // Publishes raw bytes and waits (at most 5 s) until the client has handed
  // them over: written for QoS 0, acknowledged by the broker for QoS 1.
  // Throws std::runtime_error when the client refuses them.
  void Publish(const std::string& topic, const std::string& payload, int qos = 1);

  // Forgets what was received.
  void Clear();

  // Waits until the client is connected and its subscriptions are in place
  // (after a broker restart).
  bool WaitConnected(std::chrono::milliseconds timeout) const;

 private:
  struct Callbacks;
  void on_connected(int code);

  std::vector<std::string> topics_;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::vector<Recorded> received_;
  bool subscribed_ = false;
  int subscribe_mid_ = -1;              // the connection's subscription request
  std::vector<int> published_;          // message IDs the client has handed over

  // Last, so that the client (its thread and callbacks) goes first.
  struct ClientDeleter {
    void operator()(mosquitto* m) const;
  };
  std::unique_ptr<mosquitto, ClientDeleter> client_;
};

}  // namespace sim
