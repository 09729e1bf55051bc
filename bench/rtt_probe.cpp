// Round-trip probe over the bus. Sends "cmd.app.get_state" requests one at a
// time to a topic, each with a fresh "uid" and our reply topic as "resp_to",
// waits for the reply whose "corid" is that uid, and prints the median and
// 95th percentile round-trip time. A few unmeasured requests go first so that
// connections and caches are warm.
//
//   rtt_probe BROKER_URI TOPIC [COUNT]
//       -> "rtt qos=0 n=300 lost=0 median_us=412 p95_us=655"
//
// With --rounds it measures several topics in interleaved rounds: COUNT
// requests per topic, split into ROUNDS rounds, each round sending its share
// to every topic in turn (A, B, A, B, ...), so that a busy moment of the
// machine falls on all of them alike. One line per topic, the figures over
// all of that topic's samples; with --raw also every sample, in microseconds
// in the order taken:
//
//   rtt_probe --rounds ROUNDS [--raw] BROKER_URI COUNT TOPIC...
//       -> "rtt topic=... qos=0 rounds=10 n=300 lost=0 median_us=412 p95_us=655 ..."
//          ["raw topic=... us=412,398,..."]
//
// With --send it sends one message of the given type and value instead (its
// "serv" is the topic's service for a device topic, "adax" otherwise) and
// prints the reply (exit status 1 when none came within the timeout):
//
//   rtt_probe --send BROKER_URI TOPIC TYPE VAL_T VAL_JSON [TIMEOUT_S]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:rttprobe/ad:1";
constexpr int kWarmUp = 20;
// The probe's own requests and its reply subscription use QoS 0: with QoS 1
// the broker writes a PUBACK and then the forwarded reply on the probe's
// socket, and Nagle's algorithm holds the second write until the delayed ACK
// (about 40 ms each way on Linux), which would hide the responder's own time.
constexpr int kProbeQos = 0;

std::string NewUid() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return out;
}

// The service a request names: that of a device topic's "sv:" level, "adax"
// for any other topic.
std::string ServiceOf(const std::string& topic) {
  const auto at = topic.find("/sv:");
  if (at == std::string::npos) return "adax";
  const auto from = at + 4;
  return topic.substr(from, topic.find('/', from) - from);
}

json Request(const std::string& type, const std::string& val_t, const json& val, const std::string& uid,
             const std::string& serv = "adax") {
  return json{{"type", type},   {"serv", serv},        {"val_t", val_t}, {"val", val},
              {"props", nullptr}, {"tags", nullptr},   {"ver", "1"},     {"uid", uid},
              {"src", "rttprobe"}, {"ctime", "2026-12-15T08:00:00Z"}, {"resp_to", kReplyTopic}};
}

// Waits for the reply to `uid` until `deadline`; replies to older requests
// (late ones) are dropped.
mqtt::const_message_ptr AwaitReply(mqtt::async_client& client, const std::string& uid, Clock::time_point deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return nullptr;
    mqtt::const_message_ptr msg;
    if (!client.try_consume_message_for(&msg, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                                  std::chrono::milliseconds(1)) ||
        !msg) {
      continue;
    }
    auto reply = json::parse(msg->get_payload_str(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) continue;
    auto corid = reply.find("corid");
    if (corid != reply.end() && corid->is_string() && corid->get_ref<const std::string&>() == uid) return msg;
  }
}

std::unique_ptr<mqtt::async_client> Connect(const std::string& uri) {
  auto client = std::make_unique<mqtt::async_client>(uri, "rtt-probe-" + NewUid().substr(0, 8));
  auto options = mqtt::connect_options_builder().clean_session(true).finalize();
  client->start_consuming();
  client->connect(options)->wait();
  client->subscribe(kReplyTopic, kProbeQos)->wait();
  return client;
}

int SendOne(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s --send BROKER_URI TOPIC TYPE VAL_T VAL_JSON [TIMEOUT_S]\n", argv[0]);
    return 2;
  }
  auto val = json::parse(argv[6], nullptr, false);
  if (val.is_discarded()) {
    std::fprintf(stderr, "VAL_JSON is not JSON\n");
    return 2;
  }
  const int timeout_s = argc > 7 ? std::atoi(argv[7]) : 20;
  auto client = Connect(argv[2]);
  const std::string uid = NewUid();
  client->publish(argv[3], Request(argv[4], argv[5], val, uid, ServiceOf(argv[3])).dump(), kProbeQos, false)->wait();
  auto reply = AwaitReply(*client, uid, Clock::now() + std::chrono::seconds(timeout_s));
  client->disconnect()->wait();
  if (!reply) {
    std::fprintf(stderr, "no reply within %d s\n", timeout_s);
    return 1;
  }
  std::printf("%s\n", reply->get_payload_str().c_str());
  return 0;
}

// Sends one "cmd.app.get_state" to `topic` and waits up to 5 s for its
// reply; the round trip in microseconds, or -1 when none came.
std::int64_t RoundTrip(mqtt::async_client& client, const std::string& topic) {
  const std::string uid = NewUid();
  const std::string payload = Request("cmd.app.get_state", "null", nullptr, uid).dump();
  const auto start = Clock::now();
  client.publish(topic, payload, kProbeQos, false);
  auto reply = AwaitReply(client, uid, start + std::chrono::seconds(5));
  if (!reply) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// "median_us=.. p95_us=.. min_us=.. max_us=.." of the samples (sorted here).
std::string Figures(std::vector<std::int64_t> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    auto idx = static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1) + 0.5);
    return static_cast<long long>(micros[std::min(idx, micros.size() - 1)]);
  };
  char out[160];
  std::snprintf(out, sizeof out, "median_us=%lld p95_us=%lld min_us=%lld max_us=%lld", at(0.5), at(0.95),
                static_cast<long long>(micros.front()), static_cast<long long>(micros.back()));
  return out;
}

int Interleaved(int argc, char** argv) {
  int arg = 1;
  int rounds = 0;
  bool raw = false;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string flag = argv[arg];
    if (flag == "--rounds" && arg + 1 < argc) {
      rounds = std::atoi(argv[++arg]);
    } else if (flag == "--raw") {
      raw = true;
    } else {
      break;
    }
  }
  if (rounds < 1 || argc - arg < 3) {
    std::fprintf(stderr, "usage: %s --rounds ROUNDS [--raw] BROKER_URI COUNT TOPIC...\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[arg];
  const int count = std::max(rounds, std::atoi(argv[arg + 1]));
  const std::vector<std::string> topics(argv + arg + 2, argv + argc);
  auto client = Connect(uri);

  for (const auto& topic : topics) {
    for (int i = 0; i < kWarmUp; ++i) RoundTrip(*client, topic);
  }
  std::vector<std::vector<std::int64_t>> samples(topics.size());
  std::vector<int> lost(topics.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    // The last round takes what the division leaves over.
    const int share = count / rounds + (r == rounds - 1 ? count % rounds : 0);
    for (std::size_t t = 0; t < topics.size(); ++t) {
      for (int i = 0; i < share; ++i) {
        const auto took = RoundTrip(*client, topics[t]);
        if (took < 0) {
          ++lost[t];
        } else {
          samples[t].push_back(took);
        }
      }
    }
  }
  client->disconnect()->wait();

  bool all = true;
  for (std::size_t t = 0; t < topics.size(); ++t) {
    if (samples[t].empty()) {
      std::printf("rtt topic=%s rounds=%d n=0 lost=%d\n", topics[t].c_str(), rounds, lost[t]);
      all = false;
      continue;
    }
    std::printf("rtt topic=%s qos=%d rounds=%d n=%zu lost=%d %s\n", topics[t].c_str(), kProbeQos, rounds,
                samples[t].size(), lost[t], Figures(samples[t]).c_str());
    if (lost[t] != 0) all = false;
  }
  if (raw) {
    for (std::size_t t = 0; t < topics.size(); ++t) {
      std::string line = "raw topic=" + topics[t] + " us=";
      for (std::size_t i = 0; i < samples[t].size(); ++i) {
        if (i != 0) line += ',';
        line += std::to_string(samples[t][i]);
      }
      std::printf("%s\n", line.c_str());
    }
  }
  return all ? 0 : 1;
}

int Measure(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BROKER_URI TOPIC [COUNT]\n       %s --send ...\n", argv[0], argv[0]);
    return 2;
  }
  const std::string topic = argv[2];
  const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
  auto client = Connect(argv[1]);

  std::vector<std::int64_t> micros;
  micros.reserve(static_cast<std::size_t>(count));
  int lost = 0;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const auto took = RoundTrip(*client, topic);
    if (i < kWarmUp) continue;
    if (took < 0) {
      ++lost;
    } else {
      micros.push_back(took);
    }
  }
  client->disconnect()->wait();
  if (micros.empty()) {
    std::printf("rtt n=0 lost=%d\n", lost);
    return 1;
  }
  std::printf("rtt qos=%d n=%zu lost=%d %s\n", kProbeQos, micros.size(), lost, Figures(micros).c_str());
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "--send") return SendOne(argc, argv);
    if (argc > 1 && (std::string(argv[1]) == "--rounds" || std::string(argv[1]) == "--raw")) {
      return Interleaved(argc, argv);
    }
    return Measure(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rtt probe: %s\n", e.what());
    return 1;
  }
}
