#pragma once
// A publisher that records instead of sending: the topic, the message and the
// payload as the transport would put it on the bus (the message's JSON), in
// the order they were published. It follows the transport's rules for what
// it is given (an empty payload type becomes "j1", an empty source the
// default source, a topic the broker would refuse is an error and nothing is
// recorded), so a component tested against it publishes what it would
// publish on the bus. A test waits for a count on a topic, or makes every
// publication fail.
//   test_support::RecordingPublisher published;
//   auto processor = cloud::NewProcessor(store, published);
//   processor->ProcessFirst(state);
//   ASSERT_TRUE(published.WaitForCount(topic, 1, 5s));
//   published.On(topic).front().message.Type ...

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bus/address.hpp"
#include "bus/message.hpp"
#include "bus/publish_topic.hpp"
#include "bus/publisher.hpp"

namespace test_support {

struct PublishedMessage {
  std::string topic;        // the full topic, as the broker would see it
  bus::QuibMessage message;  // as it was handed over (source filled in)
  std::string payload;       // its JSON, as the transport serialises it
};

class RecordingPublisher : public bus::Publisher {
 public:
  base::Status Publish(bus::Address& addr, bus::QuibMessage& msg) override {
    if (addr.PayloadType.empty()) addr.PayloadType = std::string(bus::kPayloadJson);
    return record(addr.Serialize(), msg);
  }
  base::Status PublishToTopic(const std::string& topic, bus::QuibMessage& msg) override {
    return record(topic, msg);
  }

  void SetDefaultSource(std::string source) {
    std::lock_guard lk(mu_);
    default_source_ = std::move(source);
  }
  // From now on every publication fails with `error` and nothing is
  // recorded (as a stopped transport); std::nullopt records again.
  void FailWith(std::optional<base::Error> error) {
    std::lock_guard lk(mu_);
    fail_ = std::move(error);
  }

  std::vector<PublishedMessage> Messages() const {
    std::lock_guard lk(mu_);
    return published_;
  }
  // What was published on one topic, in order.
  std::vector<PublishedMessage> On(const std::string& topic) const {
    std::lock_guard lk(mu_);
    std::vector<PublishedMessage> out;
    for (const auto& m : published_) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }
  // The payloads published on one topic, in order.
  std::vector<std::string> PayloadsOn(const std::string& topic) const {
    std::vector<std::string> out;
    for (auto& m : On(topic)) out.push_back(std::move(m.payload));
    return out;
  }
  // Waits until at least `n` publications on `topic` are recorded, at most
  // `timeout`.
  bool WaitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t count = 0;
      for (const auto& m : published_) count += m.topic == topic;
      return count >= n;
    });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    published_.clear();
  }

 private:
  base::Status record(std::string topic, bus::QuibMessage& msg) {
    std::lock_guard lk(mu_);
    if (fail_) return *fail_;
    if (msg.Source.empty()) msg.Source = default_source_;
    auto payload = msg.SerializeToJson();
    if (!payload) return payload.error();
    if (auto st = bus::CheckPublishTopic(topic); !st) return st;
    published_.push_back(PublishedMessage{std::move(topic), msg, std::move(*payload)});
    cv_.notify_all();
    return {};
  }

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::vector<PublishedMessage> published_;
  std::string default_source_;
  std::optional<base::Error> fail_;
};

}  // namespace test_support
