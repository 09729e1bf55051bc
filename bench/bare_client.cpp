// A bare client built with the adapter's libraries and nothing of its code: a
// Paho C++ async client connected to the broker and subscribed to one topic,
// libcurl initialised. It sleeps until SIGTERM or SIGINT. Its memory figures
// are the baseline the adapter's are compared with.
//
//   bare_client tcp://127.0.0.1:1883 [topic]

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <curl/curl.h>
#include <mqtt/async_client.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BROKER_URI [TOPIC]\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[1];
  const std::string topic = argc > 2 ? argv[2] : "pt:j1/mt:cmd/rt:app/rn:bare/ad:1";

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  try {
    mqtt::async_client client(uri, "bare-client");
    auto options = mqtt::connect_options_builder().clean_session(true).automatic_reconnect(true).finalize();
    client.set_message_callback([](mqtt::const_message_ptr) {});
    client.connect(options)->wait();
    client.subscribe(topic, 1)->wait();
    std::printf("connected %s subscribed %s\n", uri.c_str(), topic.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    client.disconnect()->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare client: %s\n", e.what());
    curl_global_cleanup();
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
