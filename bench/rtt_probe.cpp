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
// --qos 1 sends the requests with QoS 1, as the hub does (the replies come
// at QoS 0 either way: the probe's own side stays out of the figure):
//
//   rtt_probe --rounds ROUNDS --qos 1 BROKER_URI COUNT TOPIC...
//
// With --start it measures a start: it runs COMMAND, sends
// "cmd.app.get_state" to TOPIC every 2 ms from the moment it started it and
// prints when the first reply came and when the first hub token request
// ("cmd.clbridge.get_auth_token" on the cloud bridge's topic) was seen, in
// milliseconds after the start; with --ready-line the start ends instead
// when COMMAND prints a line beginning with TEXT on its standard output.
// COMMAND is then stopped with SIGTERM:
//
//   rtt_probe --start [--ready-line TEXT] BROKER_URI TOPIC -- COMMAND...
//       -> "start ready_ms=212.4 token_request_ms=31.0"
//
// The probe's connection sets TCP_NODELAY.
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

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:rttprobe/ad:1";
constexpr int kWarmUp = 20;
constexpr char kTokenTopic[] = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
// The probe's reply subscription uses QoS 0, so that only the responder's
// side of a QoS 1 exchange is measured; requests go at QoS 0 unless --qos 1.
constexpr int kReplyQos = 0;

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

// A single-threaded client: its network loop runs inside the waits below.
class Probe {
 public:
  explicit Probe(const std::string& uri) {
    const std::string scheme = "tcp://";
    const auto colon = uri.rfind(':');
    if (uri.rfind(scheme, 0) != 0 || colon == std::string::npos || colon < scheme.size()) {
      throw std::runtime_error("not a tcp://HOST:PORT URI: " + uri);
    }
    mosquitto_lib_init();
    m_ = mosquitto_new(("rtt-probe-" + NewUid().substr(0, 8)).c_str(), true, this);
    if (m_ == nullptr) throw std::runtime_error("cannot make a client");
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      static_cast<Probe*>(obj)->inbox_.push_back(
          {msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)),
           Clock::now()});
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* obj, int, int, const int*) {
      ++static_cast<Probe*>(obj)->subacks_;
    });
    check(mosquitto_connect(m_, uri.substr(scheme.size(), colon - scheme.size()).c_str(),
                            std::stoi(uri.substr(colon + 1)), 30),
          "connect");
    Subscribe(kReplyTopic);
  }
  ~Probe() {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void Subscribe(const std::string& topic) {
    const int before = subacks_;
    check(mosquitto_subscribe(m_, nullptr, topic.c_str(), kReplyQos), "subscribe");
    if (!LoopUntil(Clock::now() + std::chrono::seconds(10), [&] { return subacks_ > before; })) {
      throw std::runtime_error("no answer to the subscription");
    }
  }
  void Publish(const std::string& topic, const std::string& payload, int qos) {
    check(mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false),
          "publish");
  }

  struct Received {
    std::string topic;
    std::string payload;
    Clock::time_point at;
  };
  // Runs the network loop until `done` holds or the deadline passes.
  template <typename Pred>
  bool LoopUntil(Clock::time_point deadline, Pred done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return false;
      check(mosquitto_loop(m_, static_cast<int>(std::min<long long>(left.count() + 1, 1000)), 1), "network loop");
    }
    return true;
  }
  std::deque<Received>& Inbox() { return inbox_; }

 private:
  static void check(int rc, const char* what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    throw std::runtime_error(std::string(what) + ": " +
                             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
  }

  mosquitto* m_ = nullptr;
  std::deque<Received> inbox_;
  int subacks_ = 0;
};

// Whether `payload` is a reply whose "corid" is `uid`.
bool IsReplyTo(const std::string& payload, const std::string& uid) {
  auto reply = json::parse(payload, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return false;
  auto corid = reply.find("corid");
  return corid != reply.end() && corid->is_string() && corid->get_ref<const std::string&>() == uid;
}

// Waits for the reply to `uid` until `deadline`; replies to older requests
// (late ones) are dropped.
std::optional<std::string> AwaitReply(Probe& probe, const std::string& uid, Clock::time_point deadline) {
  std::optional<std::string> found;
  probe.LoopUntil(deadline, [&] {
    auto& inbox = probe.Inbox();
    while (!found && !inbox.empty()) {
      if (inbox.front().topic == kReplyTopic && IsReplyTo(inbox.front().payload, uid)) found = inbox.front().payload;
      inbox.pop_front();
    }
    return found.has_value();
  });
  return found;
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
  Probe probe(argv[2]);
  const std::string uid = NewUid();
  probe.Publish(argv[3], Request(argv[4], argv[5], val, uid, ServiceOf(argv[3])).dump(), 0);
  auto reply = AwaitReply(probe, uid, Clock::now() + std::chrono::seconds(timeout_s));
  if (!reply) {
    std::fprintf(stderr, "no reply within %d s\n", timeout_s);
    return 1;
  }
  std::printf("%s\n", reply->c_str());
  return 0;
}

// Sends one "cmd.app.get_state" to `topic` and waits up to 5 s for its
// reply; the round trip in microseconds, or -1 when none came.
std::int64_t RoundTrip(Probe& probe, const std::string& topic, int qos) {
  const std::string uid = NewUid();
  const std::string payload = Request("cmd.app.get_state", "null", nullptr, uid).dump();
  const auto start = Clock::now();
  probe.Publish(topic, payload, qos);
  auto reply = AwaitReply(probe, uid, start + std::chrono::seconds(5));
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
  int qos = 0;
  bool raw = false;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string flag = argv[arg];
    if (flag == "--rounds" && arg + 1 < argc) {
      rounds = std::atoi(argv[++arg]);
    } else if (flag == "--qos" && arg + 1 < argc) {
      qos = std::atoi(argv[++arg]) == 1 ? 1 : 0;
    } else if (flag == "--raw") {
      raw = true;
    } else {
      break;
    }
  }
  if (rounds < 1 || argc - arg < 3) {
    std::fprintf(stderr, "usage: %s --rounds ROUNDS [--qos 0|1] [--raw] BROKER_URI COUNT TOPIC...\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[arg];
  const int count = std::max(rounds, std::atoi(argv[arg + 1]));
  const std::vector<std::string> topics(argv + arg + 2, argv + argc);
  Probe probe(uri);

  for (const auto& topic : topics) {
    for (int i = 0; i < kWarmUp; ++i) RoundTrip(probe, topic, qos);
  }
  std::vector<std::vector<std::int64_t>> samples(topics.size());
  std::vector<int> lost(topics.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    // The last round takes what the division leaves over.
    const int share = count / rounds + (r == rounds - 1 ? count % rounds : 0);
    for (std::size_t t = 0; t < topics.size(); ++t) {
      for (int i = 0; i < share; ++i) {
        const auto took = RoundTrip(probe, topics[t], qos);
        if (took < 0) {
          ++lost[t];
        } else {
          samples[t].push_back(took);
        }
      }
    }
  }
  bool all = true;
  for (std::size_t t = 0; t < topics.size(); ++t) {
    if (samples[t].empty()) {
      std::printf("rtt topic=%s rounds=%d n=0 lost=%d\n", topics[t].c_str(), rounds, lost[t]);
      all = false;
      continue;
    }
    std::printf("rtt topic=%s qos=%d rounds=%d n=%zu lost=%d %s\n", topics[t].c_str(), qos, rounds,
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
  Probe probe(argv[1]);

  std::vector<std::int64_t> micros;
  micros.reserve(static_cast<std::size_t>(count));
  int lost = 0;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const auto took = RoundTrip(probe, topic, 0);
    if (i < kWarmUp) continue;
    if (took < 0) {
      ++lost;
    } else {
      micros.push_back(took);
    }
  }
  if (micros.empty()) {
    std::printf("rtt n=0 lost=%d\n", lost);
    return 1;
  }
  std::printf("rtt qos=0 n=%zu lost=%d %s\n", micros.size(), lost, Figures(micros).c_str());
  return lost == 0 ? 0 : 1;
}

// Milliseconds from `from` to `to`, with a tenth.
double MillisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int Start(int argc, char** argv) {
  int arg = 2;
  std::string ready_line;
  if (arg + 1 < argc && std::string(argv[arg]) == "--ready-line") {
    ready_line = argv[arg + 1];
    arg += 2;
  }
  if (argc - arg < 4 || std::string(argv[arg + 2]) != "--") {
    std::fprintf(stderr, "usage: %s --start [--ready-line TEXT] BROKER_URI TOPIC -- COMMAND...\n", argv[0]);
    return 2;
  }
  const std::string topic = argv[arg + 1];
  Probe probe(argv[arg]);
  probe.Subscribe(kTokenTopic);
  probe.Inbox().clear();

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[arg + 3], argv + arg + 3);
    std::_Exit(127);
  }
  ::close(out[1]);

  std::optional<Clock::time_point> ready, token_request;
  std::string uid, seen_out;
  auto next_request = started;
  const auto deadline = started + std::chrono::seconds(30);
  while (!ready && Clock::now() < deadline) {
    if (ready_line.empty() && Clock::now() >= next_request) {
      uid = NewUid();
      probe.Publish(topic, Request("cmd.app.get_state", "null", nullptr, uid).dump(), 1);
      next_request += std::chrono::milliseconds(2);
    }
    probe.LoopUntil(std::min(next_request, deadline), [&] {
      for (auto& r : probe.Inbox()) {
        if (!token_request && r.topic == kTokenTopic) token_request = r.at;
        // Any of the probe's requests: an answer to an earlier one counts.
        if (!ready && ready_line.empty() && r.topic == kReplyTopic && r.payload.find("\"corid\"") != std::string::npos) {
          ready = r.at;
        }
      }
      probe.Inbox().clear();
      return ready.has_value();
    });
    if (!ready_line.empty()) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) {
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) seen_out.append(buf, static_cast<std::size_t>(n));
        if (seen_out.rfind(ready_line, 0) == 0 || seen_out.find("\n" + ready_line) != std::string::npos) {
          ready = Clock::now();
        }
      }
    }
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out[0]);
  if (!ready) {
    std::printf("start ready_ms=none\n");
    return 1;
  }
  std::printf("start ready_ms=%.1f", MillisBetween(started, *ready));
  if (token_request) std::printf(" token_request_ms=%.1f", MillisBetween(started, *token_request));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "--start") return Start(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--send") return SendOne(argc, argv);
    if (argc > 1 && (std::string(argv[1]) == "--rounds" || std::string(argv[1]) == "--raw" ||
                     std::string(argv[1]) == "--qos")) {
      return Interleaved(argc, argv);
    }
    return Measure(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rtt probe: %s\n", e.what());
    return 1;
  }
}
