// A tiny responder: subscribes to a request topic and answers every message
// with a reply on the message's "resp_to" whose "corid" is the message's
// "uid". Messages without a "resp_to" or that are not JSON are dropped. Runs
// until SIGTERM or SIGINT. It is the yardstick for the adapter's round trip.
//
//   echo_responder tcp://127.0.0.1:1883 [topic]

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BROKER_URI [TOPIC]\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[1];
  const std::string topic = argc > 2 ? argv[2] : "pt:j1/mt:cmd/rt:app/rn:echo/ad:1";
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  try {
    mqtt::async_client client(uri, "echo-responder");
    auto options = mqtt::connect_options_builder().clean_session(true).automatic_reconnect(true).finalize();
    client.start_consuming();
    client.connect(options)->wait();
    client.subscribe(topic, 1)->wait();
    std::printf("echo responder on %s\n", topic.c_str());
    std::fflush(stdout);

    while (!g_stop.load()) {
      mqtt::const_message_ptr msg;
      if (!client.try_consume_message_for(&msg, std::chrono::milliseconds(200)) || !msg) continue;
      auto request = nlohmann::json::parse(msg->get_payload_str(), nullptr, false);
      if (request.is_discarded() || !request.is_object()) continue;
      auto resp_to = request.find("resp_to");
      auto uid = request.find("uid");
      if (resp_to == request.end() || !resp_to->is_string() || resp_to->get_ref<const std::string&>().empty()) {
        continue;
      }
      nlohmann::json reply{{"type", "evt.app.echo_report"},
                           {"serv", request.value("serv", "")},
                           {"val_t", "null"},
                           {"val", nullptr},
                           {"ver", "1"},
                           {"src", "echo"},
                           {"corid", uid != request.end() && uid->is_string() ? uid->get<std::string>() : ""}};
      // Not waited for: the next request is taken at once.
      client.publish(resp_to->get<std::string>(), reply.dump(), 1, false);
    }
    client.stop_consuming();
    client.disconnect()->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo responder: %s\n", e.what());
    return 1;
  }
  return 0;
}
