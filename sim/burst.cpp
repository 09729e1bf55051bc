/*
 * Sends a batch of payloads through a short-lived libmosquitto client on the calling thread.
 * PublishBurst splits the URI, connects, turns the network loop until the broker has answered,
 * queues every payload, and turns the loop again until as many publications have completed as were
 * queued. The callbacks run on this same thread and report through Progress, so no lock is needed.
 */
#include "sim/burst.hpp"

#include <mosquitto.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

struct Progress {
  bool connected = false;
  bool refused = false;
  std::size_t handed_over = 0;
};

struct ClientDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

}  // namespace

void PublishBurst(const std::string& uri, const std::string& topic, const std::vector<std::string>& payloads,
                  int qos, std::chrono::milliseconds timeout) {
  const std::string prefix = "tcp://";
  const auto colon = uri.rfind(':');
  if (uri.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) {
    throw std::runtime_error("burst: not a tcp:// URI: " + uri);
  }
  const std::string host = uri.substr(prefix.size(), colon - prefix.size());
  const int port = std::stoi(uri.substr(colon + 1));

  mosquitto_lib_init();
  Progress progress;
  std::unique_ptr<mosquitto, ClientDeleter> client(mosquitto_new(nullptr, true, &progress));
  if (!client) throw std::runtime_error("burst: cannot make a client");
  mosquitto* c = client.get();
  mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(c, MOSQ_OPT_TCP_NODELAY, 1);
  // None waits inside the client for an earlier one's acknowledgement.
  mosquitto_max_inflight_messages_set(c, 0);
  mosquitto_connect_callback_set(c, [](mosquitto*, void* p, int rc) {
    auto& pr = *static_cast<Progress*>(p);
    pr.connected = rc == 0;
    pr.refused = rc != 0;
  });
  mosquitto_publish_callback_set(c, [](mosquitto*, void* p, int) { ++static_cast<Progress*>(p)->handed_over; });
  if (mosquitto_connect(c, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) throw std::runtime_error("burst: cannot connect");

  // Both waits share this deadline, which is checked between loop turns of up to 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto loop_until = [&](auto done, const char* what) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(std::string("burst: ") + what);
      if (const int rc = mosquitto_loop(c, 50, 1); rc != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(std::string("burst: connection failed: ") + mosquitto_strerror(rc));
      }
    }
  };
  loop_until([&] { return progress.connected || progress.refused; }, "no answer to the connection");
  if (progress.refused) throw std::runtime_error("burst: connection refused");
  for (const auto& payload : payloads) {
    const int rc = mosquitto_publish(c, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                     false);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("burst: publish failed: ") + mosquitto_strerror(rc));
  }
  loop_until([&] { return progress.handed_over >= payloads.size(); }, "the broker did not take the burst in time");
  // The payloads are accounted for by now; the last loop turn only lets the client write its
  // DISCONNECT, so its result is ignored.
  mosquitto_disconnect(c);
  (void)mosquitto_loop(c, 50, 1);
}

}  // namespace sim
