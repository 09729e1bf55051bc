/*
 * Runs a Paho client whose callbacks fill a message list that test threads read and wait on. Each
 * connection, first or repeated, reaches on_connected, which subscribes; the listener then sets
 * subscribed_, and a lost connection clears it. Callbacks and readers share received_ and
 * subscribed_ under mu_, and cv_ wakes the waiters when a message arrives or a subscription
 * completes.
 */
#include "sim/bus_recorder.hpp"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unistd.h>

namespace sim {
namespace {

// A broker drops an existing client when another connects with the same id, so the process id
// separates test processes and the counter separates recorders within one.
std::string new_client_id() {
  static std::atomic<int> counter{0};
  return "adax-bus-recorder-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class SubscribeListener : public mqtt::iaction_listener {
 public:
  explicit SubscribeListener(std::function<void()> done) : done_(std::move(done)) {}
  void on_success(const mqtt::token&) override { done_(); }
  // A refused subscription leaves subscribed_ false, so the constructor's wait runs out and
  // throws.
  void on_failure(const mqtt::token&) override {}

 private:
  std::function<void()> done_;
};

}  // namespace

BusRecorder::BusRecorder(const std::string& uri, std::vector<std::string> topics, std::chrono::milliseconds timeout)
    : topics_(std::move(topics)) {
  // Made before the client, because on_connected dereferences it as soon as a connection is up.
  listener_ = std::make_unique<SubscribeListener>([this] {
    std::lock_guard lk(mu_);
    subscribed_ = true;
    cv_.notify_all();
  });
  try {
    client_ = std::make_unique<mqtt::async_client>(uri, new_client_id(), mqtt::create_options(MQTTVERSION_3_1_1));
    client_->set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lk(mu_);
      received_.push_back({m->get_topic(), m->get_payload_str()});
      cv_.notify_all();
    });
    client_->set_connected_handler([this](const std::string&) { on_connected(); });
    client_->set_connection_lost_handler([this](const std::string&) {
      std::lock_guard lk(mu_);
      subscribed_ = false;
    });
    // A clean session leaves no subscriptions on the broker after a disconnect, so automatic
    // reconnection relies on on_connected to ask for them again.
    auto opts = mqtt::connect_options_builder()
                    .clean_session(true)
                    .automatic_reconnect(std::chrono::milliseconds(100), std::chrono::seconds(1))
                    .keep_alive_interval(std::chrono::seconds(30))
                    .connect_timeout(std::chrono::seconds(5))
                    .finalize();
    if (!client_->connect(opts)->wait_for(timeout)) throw std::runtime_error("bus recorder: connect timed out");
  } catch (const mqtt::exception& e) {
    throw std::runtime_error(std::string("bus recorder: cannot connect: ") + e.what());
  }
  // A finished connect says nothing yet about the subscriptions, which on_connected requests
  // separately.
  if (!WaitConnected(timeout)) throw std::runtime_error("bus recorder: subscribing timed out");
}

BusRecorder::~BusRecorder() {
  try {
    if (client_->is_connected()) client_->disconnect(std::chrono::milliseconds(200))->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
    // The broker may be gone already; nothing left to release.
  }
}

void BusRecorder::on_connected() {
  // Runs on Paho's thread: ask for the subscriptions and return; the
  // subscription's completion marks the recorder ready.
  auto filters = mqtt::string_collection::create(topics_);
  // Paho wants one QoS per filter: three topics give {1, 1, 1}.
  mqtt::iasync_client::qos_collection qos(topics_.size(), 1);
  try {
    client_->subscribe(filters, qos, nullptr, *listener_);
  } catch (const std::exception&) {
    // Lost again before subscribing; the next connection tries again.
  }
}

std::vector<Recorded> BusRecorder::Messages() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<std::string> BusRecorder::PayloadsOn(const std::string& topic) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : received_) {
    if (r.topic == topic) out.push_back(r.payload);
  }
  return out;
}

// The predicate runs with mu_ held, first on what is already there and again after each wake-up,
// so it must not call back into the recorder: Messages() would lock mu_ a second time.
bool BusRecorder::WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

bool BusRecorder::WaitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Recorded>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
                                                      [&](const Recorded& r) { return r.topic == topic; })) >= n;
      },
      timeout);
}

void BusRecorder::Publish(const std::string& topic, const std::string& payload, int qos) {
  try {
    client_->publish(topic, payload.data(), payload.size(), qos, false)->wait_for(std::chrono::seconds(5));
  } catch (const mqtt::exception& e) {
    throw std::runtime_error(std::string("bus recorder: cannot publish: ") + e.what());
  }
}

// Counts start again from zero, so a later WaitForCount() for one message needs a fresh one;
// subscribed_ is left as it is.
void BusRecorder::Clear() {
  std::lock_guard lk(mu_);
  received_.clear();
}

bool BusRecorder::WaitConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return subscribed_; });
}

}  // namespace sim
