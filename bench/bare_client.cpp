// A bare client built with the adapter's libraries and nothing of its code:
// a libmosquitto client whose network loop runs on a thread of the library,
// connected to the broker with TCP_NODELAY and subscribed to one topic,
// libcurl initialised. Prints "connected ..." once the broker has confirmed
// the subscription, then sleeps until SIGTERM or SIGINT. Its memory figures
// are the baseline the adapter's are compared with, and the time to that
// line the baseline of the adapter's start.
//
//   bare_client tcp://127.0.0.1:1883 [topic]

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <mosquitto.h>

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_subscribed = false;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BROKER_URI [TOPIC]\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[1];
  const std::string topic = argc > 2 ? argv[2] : "pt:j1/mt:cmd/rt:app/rn:bare/ad:1";
  const auto colon = uri.rfind(':');
  if (uri.rfind("tcp://", 0) != 0 || colon == std::string::npos || colon < 6) {
    std::fprintf(stderr, "bare client: not a tcp://HOST:PORT URI: %s\n", uri.c_str());
    return 2;
  }

  // Signals are taken by sigwait below, never by a handler; blocked before
  // the library's thread starts, so that it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("bare-client", true, nullptr);
  if (m == nullptr) return 1;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(m, [](mosquitto*, void*, const mosquitto_message*) {});
  mosquitto_connect_callback_set(m, [](mosquitto* c, void*, int code) {
    if (code == 0) mosquitto_subscribe(c, nullptr, static_cast<const char*>(mosquitto_userdata(c)), 1);
  });
  mosquitto_user_data_set(m, const_cast<char*>(topic.c_str()));
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) {
    std::lock_guard lk(g_mu);
    g_subscribed = true;
    g_cv.notify_all();
  });
  int rc = mosquitto_connect_async(m, uri.substr(6, colon - 6).c_str(), std::stoi(uri.substr(colon + 1)), 30);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "bare client: %s\n", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    curl_global_cleanup();
    return 1;
  }
  {
    std::unique_lock lk(g_mu);
    if (!g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_subscribed; })) {
      std::fprintf(stderr, "bare client: no subscription within 10 s\n");
      return 1;
    }
  }
  std::printf("connected %s subscribed %s\n", uri.c_str(), topic.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  curl_global_cleanup();
  return 0;
}
