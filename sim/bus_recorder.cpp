/*
 * Subscribes to a set of topics and keeps a copy of the messages that arrive, so that a caller can
 * wait for and inspect them. The constructor starts libmosquitto's network thread and returns once
 * the subscriptions are acknowledged; from then on the callbacks change the shared lists and flags
 * under mu_ and wake waiters through cv_. The reading and waiting methods take the same lock on
 * the caller's thread. Publish sends over the same connection and waits for its message ID to show
 * up in published_.
 */
#include "sim/bus_recorder.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace sim {
namespace {

// A broker drops an existing client when another connects with the same ID, so the process ID and
// a counter keep the IDs apart: process 4321 gives "adax-bus-recorder-4321-0", then
// "adax-bus-recorder-4321-1".
std::string new_client_id() {
  static std::atomic<int> counter{0};
  return "adax-bus-recorder-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// "tcp://HOST:PORT" of the brokers the tests start.
std::pair<std::string, int> host_and_port(const std::string& uri) {
  const std::string scheme = "tcp://";
  const auto colon = uri.rfind(':');
  if (uri.rfind(scheme, 0) != 0 || colon == std::string::npos || colon < scheme.size()) {
    throw std::runtime_error("bus recorder: not a tcp://HOST:PORT URI: " + uri);
  }
  return {uri.substr(scheme.size(), colon - scheme.size()), std::stoi(uri.substr(colon + 1))};
}

}  // namespace

// On the client library's thread; they only note what happened.
struct BusRecorder::Callbacks {
  static BusRecorder& of(void* obj) { return *static_cast<BusRecorder*>(obj); }
  static void connect(mosquitto*, void* obj, int code) { of(obj).on_connected(code); }
  // No wake-up here: WaitConnected waits for subscribed_ to become true, not false.
  static void disconnect(mosquitto*, void* obj, int) {
    std::lock_guard lk(of(obj).mu_);
    of(obj).subscribed_ = false;
  }
  static void message(mosquitto*, void* obj, const mosquitto_message* m) {
    BusRecorder& r = of(obj);
    std::lock_guard lk(r.mu_);
    // The library frees the message after the callback, so topic and payload are copied.
    r.received_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen))});
    r.cv_.notify_all();
  }
  static void subscribe(mosquitto*, void* obj, int mid, int, const int*) {
    BusRecorder& r = of(obj);
    std::lock_guard lk(r.mu_);
    // The ID is already stored when the answer is read, since on_connected runs on this same
    // thread. An answer to another request is ignored.
    if (mid != r.subscribe_mid_) return;
    r.subscribed_ = true;
    r.cv_.notify_all();
  }
  static void publish(mosquitto*, void* obj, int mid) {
    BusRecorder& r = of(obj);
    std::lock_guard lk(r.mu_);
    r.published_.push_back(mid);
    r.cv_.notify_all();
  }
};

void BusRecorder::ClientDeleter::operator()(mosquitto* m) const {
  // Ends the library's thread before the client goes: after the disconnect
  // it leaves its loop at once, connected or not.
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
}

BusRecorder::BusRecorder(const std::string& uri, std::vector<std::string> topics, std::chrono::milliseconds timeout)
    : topics_(std::move(topics)) {
  const auto [host, port] = host_and_port(uri);
  mosquitto_lib_init();
  // `this` becomes the `obj` of the callbacks. The session is clean (true), so the broker keeps no
  // subscriptions across a reconnect.
  client_.reset(mosquitto_new(new_client_id().c_str(), true, this));
  if (!client_) throw std::runtime_error("bus recorder: cannot make a client");
  mosquitto* c = client_.get();
  mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(c, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(c, &Callbacks::connect);
  mosquitto_disconnect_callback_set(c, &Callbacks::disconnect);
  mosquitto_message_callback_set(c, &Callbacks::message);
  mosquitto_subscribe_callback_set(c, &Callbacks::subscribe);
  mosquitto_publish_callback_set(c, &Callbacks::publish);
  // After a lost connection: a new attempt every second.
  mosquitto_reconnect_delay_set(c, 1, 1, false);
  int rc = mosquitto_connect_async(c, host.c_str(), port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("bus recorder: cannot connect: ") +
                             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
  }
  rc = mosquitto_loop_start(c);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("bus recorder: no network thread");
  if (!WaitConnected(timeout)) throw std::runtime_error("bus recorder: connecting and subscribing timed out");
}

BusRecorder::~BusRecorder() {
  // The broker may be gone already; then there is nothing to close.
  mosquitto_disconnect(client_.get());
}

// Also runs after the library's own reconnects, when the subscriptions have to be made again.
void BusRecorder::on_connected(int code) {
  if (code != 0) return;
  // Ask for the subscriptions and return; their completion marks the
  // recorder ready.
  std::vector<char*> filters;
  for (auto& t : topics_) filters.push_back(t.data());
  int mid = 0;
  if (mosquitto_subscribe_multiple(client_.get(), &mid, static_cast<int>(filters.size()), filters.data(), 1, 0,
                                   nullptr) != MOSQ_ERR_SUCCESS) {
    return;  // lost again before subscribing; the next connection tries again
  }
  std::lock_guard lk(mu_);
  subscribe_mid_ = mid;
}

// Returns a copy, as the network thread may append to received_ once the lock is released.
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

bool BusRecorder::WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  // `pred` runs with mu_ held, so it must not call methods of this recorder that take the lock.
  // Messages already recorded count, so a condition that holds on entry returns at once.
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

// Counts from the last Clear, or from construction; with `n` 0 it returns true at once.
bool BusRecorder::WaitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Recorded>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(),
                                                      [&](const Recorded& r) { return r.topic == topic; })) >= n;
      },
      timeout);
}

void BusRecorder::Publish(const std::string& topic, const std::string& payload, int qos) {
  int mid = 0;
  const int rc = mosquitto_publish(client_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("bus recorder: cannot publish: ") +
                             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
  }
  // The client's answer may have come already: it is noted by message ID.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(5),
               [&] { return std::find(published_.begin(), published_.end(), mid) != published_.end(); });
  // Message IDs are 16 bits wide and come round again; an entry left here would end the wait of a
  // later publication with the same ID too early.
  std::erase(published_, mid);
}

void BusRecorder::Clear() {
  std::lock_guard lk(mu_);
  received_.clear();
}

bool BusRecorder::WaitConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return subscribed_; });
}

}  // namespace sim
