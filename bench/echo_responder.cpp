// A tiny responder on libmosquitto: subscribes to a request topic (QoS 1)
// and answers every message with a reply (QoS 1) on the message's "resp_to"
// whose "corid" is the message's "uid", from the library's own network loop
// on the main thread, as a plain libmosquitto client does. Messages without
// a "resp_to" or that are not JSON are dropped. Runs until SIGTERM or SIGINT.
// It is the yardstick for the adapter's round trip: with --nodelay its
// connection sets TCP_NODELAY (as the adapter's does), without it the socket
// keeps the system's default (Nagle's algorithm on).
//
//   echo_responder [--nodelay] tcp://127.0.0.1:1883 [topic]

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

namespace {

std::atomic<bool> g_stop{false};
bool g_subscribed = false;

void OnSignal(int) { g_stop.store(true); }

void OnMessage(mosquitto* m, void*, const mosquitto_message* msg) {
  auto request = nlohmann::json::parse(static_cast<const char*>(msg->payload),
                                       static_cast<const char*>(msg->payload) + msg->payloadlen, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return;
  auto resp_to = request.find("resp_to");
  auto uid = request.find("uid");
  if (resp_to == request.end() || !resp_to->is_string() || resp_to->get_ref<const std::string&>().empty()) return;
  nlohmann::json reply{{"type", "evt.app.echo_report"},
                       {"serv", request.value("serv", "")},
                       {"val_t", "null"},
                       {"val", nullptr},
                       {"ver", "1"},
                       {"src", "echo"},
                       {"corid", uid != request.end() && uid->is_string() ? uid->get<std::string>() : ""}};
  const std::string text = reply.dump();
  // Not waited for: the loop writes it and takes the next request.
  mosquitto_publish(m, nullptr, resp_to->get_ref<const std::string&>().c_str(), static_cast<int>(text.size()),
                    text.data(), 1, false);
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool nodelay = false;
  if (arg < argc && std::strcmp(argv[arg], "--nodelay") == 0) {
    nodelay = true;
    ++arg;
  }
  if (argc - arg < 1) {
    std::fprintf(stderr, "usage: %s [--nodelay] BROKER_URI [TOPIC]\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[arg];
  const std::string topic = argc - arg > 1 ? argv[arg + 1] : "pt:j1/mt:cmd/rt:app/rn:echo/ad:1";
  const auto colon = uri.rfind(':');
  if (uri.rfind("tcp://", 0) != 0 || colon == std::string::npos || colon < 6) {
    std::fprintf(stderr, "echo responder: not a tcp://HOST:PORT URI: %s\n", uri.c_str());
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr) return 1;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (nodelay) mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(m, OnMessage);
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) { g_subscribed = true; });
  int rc = mosquitto_connect(m, uri.substr(6, colon - 6).c_str(), std::stoi(uri.substr(colon + 1)), 30);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "echo responder: %s\n", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    return 1;
  }
  bool announced = false;
  while (!g_stop.load()) {
    rc = mosquitto_loop(m, 200, 1);
    if (rc != MOSQ_ERR_SUCCESS) break;
    // Once the broker has confirmed the subscription.
    if (g_subscribed && !announced) {
      std::printf("echo responder on %s%s\n", topic.c_str(), nodelay ? " (TCP_NODELAY)" : "");
      std::fflush(stdout);
      announced = true;
    }
  }
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}
