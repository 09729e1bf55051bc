// The adapter's memory through a broker that stops reading: the real adax,
// logged in with HEATERS heaters, reaches a real broker through a relay that
// can stop reading the adapter's bytes while it keeps the connection open
// (its receive window fills, then the adapter's send buffer; what the broker
// sends still reaches the adapter). Throughout, a hub app asks for the
// temperature and meter reports of every heater every second, and every poll
// (every 5 s in a soak build with -DADAX_TEST_MINUTE_MS=1000) finds every
// value changed. Phases: HEALTHY s with the relay reading, STALL s without
// (connections made meanwhile are held the same way; one the adapter closes
// meanwhile is dropped with what it sent), AFTER s reading again. VmRSS and
// VmHWM are sampled every second. Prints the healthy, peak and after figures, the
// publications dropped (the adapter's warning lines) and its bound, the
// reports received in each phase, when the connection was given up and with
// which reason, and whether a get_state sent after the reconnect was answered
// and how long it took. Asserts nothing; not run by the tests.
//
//   stall_soak ADAX_BINARY [HEATERS] [HEALTHY] [STALL] [AFTER]
//   stall_soak build-soak/adax 400 60 60 30
//
// STALL_SOAK_SAMPLES=1 prints every sample; STALL_SOAK_LOG=PATH keeps the
// adapter's log there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/soak_fixture.hpp"
#include "sim/broker.hpp"
#include "sim/cloud_bridge.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/process.hpp"
#include "sim/temp_dir.hpp"
#include "sim/work_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kUser = 1001;
constexpr char kDeviceEvents[] = "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/";
constexpr char kDeviceCmds[] = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/";
constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:stall/ad:1";
constexpr char kLossLine[] = "<MqttAd> Connection lost with MQTT broker . Error : ";
constexpr char kEstablishedLine[] = "<MqttAd> Connection established with MQTT broker .";
constexpr char kDropLine[] = "<MqttAd> Publication buffer is full (";

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// A TCP relay on a free loopback port in front of the broker. Stalled, it
// stops reading what the adapter sends (the other way still flows), and
// holds every new connection the same way.
class StallRelay {
 public:
  explicit StallRelay(std::uint16_t target) : target_(target) {
    // A small receive window, as a busy broker's: the adapter's writes stop
    // soon after the relay stops reading.
    listen_fd_ = sim::ListenOnLoopbackPort(port_, "stall relay", 64 * 1024);
    accept_thread_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~StallRelay() {
    accept_thread_.request_stop();
    accept_thread_.join();
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (auto& p : pairs_) close_pair(*p);
    }
    pairs_.clear();  // joins every pair's threads
    ::close(listen_fd_);
  }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void Stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void Resume() {
    std::lock_guard lk(mu_);
    stalled_ = false;
  }
  int Connections() const { return connections_.load(); }
  // Connections that ended while stalled; what they sent was never passed on.
  int EndedWhileStalled() const { return ended_stalled_.load(); }

 private:
  struct Pair {
    int down = -1;  // the adapter's side
    int up = -1;    // the broker's side
    bool closed = false;
    std::jthread from_adapter, to_adapter;
    ~Pair() {
      if (from_adapter.joinable()) from_adapter.join();
      if (to_adapter.joinable()) to_adapter.join();
      ::close(down);
      ::close(up);
    }
  };

  // Under mu_. Wakes both threads of the pair (a blocked send or poll ends).
  static void close_pair(Pair& p) {
    p.closed = true;
    ::shutdown(p.down, SHUT_RDWR);
    ::shutdown(p.up, SHUT_RDWR);
  }

  static bool send_all(int fd, const char* data, ssize_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= w;
    }
    return true;
  }

  void accept_loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int down = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (down < 0) continue;
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(target_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(down);
        if (up >= 0) ::close(up);
        continue;
      }
      ++connections_;
      auto pair = std::make_unique<Pair>();
      pair->down = down;
      pair->up = up;
      Pair* raw = pair.get();
      {
        std::lock_guard lk(mu_);
        pairs_.push_back(std::move(pair));
      }
      raw->from_adapter = std::jthread([this, raw] { from_adapter(*raw); });
      raw->to_adapter = std::jthread([this, raw] { to_adapter(*raw); });
    }
  }

  void from_adapter(Pair& p) {
    char buf[16384];
    for (;;) {
      bool stalled = false;
      {
        std::lock_guard lk(mu_);
        if (p.closed || stopping_) return;
        stalled = stalled_;
      }
      // Stalled, nothing is read; only the end of a connection the adapter
      // gave up is watched for (its bytes, a stale CONNECT among them, are
      // never passed on). Otherwise the bytes are relayed.
      pollfd pf{p.down, static_cast<short>(stalled ? POLLRDHUP : POLLIN), 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      if (stalled || (pf.revents & POLLIN) == 0) {
        if (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          if (stalled) ++ended_stalled_;
          break;
        }
        continue;
      }
      const ssize_t n = ::recv(p.down, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(p.up, buf, n)) break;
    }
    std::lock_guard lk(mu_);
    close_pair(p);
  }

  void to_adapter(Pair& p) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(p.up, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(p.down, buf, n)) break;
    }
    std::lock_guard lk(mu_);
    close_pair(p);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<int> connections_{0};
  std::atomic<int> ended_stalled_{0};
  std::mutex mu_;  // guards stalled_, stopping_, pairs_ and every pair's closed
  bool stalled_ = false;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::jthread accept_thread_;  // last: stopped first
};

// The hub app: its own connection to the broker (not through the relay),
// sending commands and counting the adapter's device reports and the
// get_state answers.
class HubApp {
 public:
  explicit HubApp(const std::string& host, int port) {
    mosquitto_lib_init();
    client_ = mosquitto_new(("stall_app_" + std::to_string(::getpid())).c_str(), true, this);
    if (client_ == nullptr) return;
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<HubApp*>(self)->on_message(m);
    });
    mosquitto_connect_callback_set(client_, [](mosquitto* c, void*, int rc) {
      if (rc != 0) return;
      mosquitto_subscribe(c, nullptr, (std::string(kDeviceEvents) + "#").c_str(), 0);
      mosquitto_subscribe(c, nullptr, kReplyTopic, 0);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      ++static_cast<HubApp*>(self)->subscriptions_;
    });
    mosquitto_connect(client_, host.c_str(), port, 30);
    mosquitto_loop_start(client_);
    for (int i = 0; i < 1000 && subscriptions_ < 2; ++i) std::this_thread::sleep_for(10ms);
  }
  ~HubApp() {
    if (client_ == nullptr) return;
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  bool Ready() const { return subscriptions_ >= 2; }
  std::uint64_t Reports() const { return reports_; }

  // A command as the hub sends it (QoS 0); returns its uid.
  std::string Send(const std::string& topic, const std::string& service, const std::string& type,
                   bool reply = false) {
    const std::string uid = "stall-" + std::to_string(++sent_);
    nlohmann::json msg{{"type", type}, {"serv", service}, {"val_t", "null"}, {"val", nullptr}, {"props", nullptr},
                       {"tags", nullptr}, {"ver", "1"}, {"uid", uid}, {"src", "stall"},
                       {"ctime", "2026-12-15T08:00:00Z"}};
    if (reply) msg["resp_to"] = kReplyTopic;
    const std::string p = msg.dump();
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(p.size()), p.data(), 0, false);
    return uid;
  }
  bool Answered(const std::string& uid) const {
    std::lock_guard lk(mu_);
    return std::find(answers_.begin(), answers_.end(), uid) != answers_.end();
  }

 private:
  void on_message(const mosquitto_message* m) {
    const std::string_view topic(m->topic);
    if (topic.rfind(kDeviceEvents, 0) == 0) {
      ++reports_;
      return;
    }
    if (topic != kReplyTopic) return;
    auto j = nlohmann::json::parse(std::string_view(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                                   nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("type", "") != "evt.app.state_report") return;
    std::lock_guard lk(mu_);
    answers_.push_back(j.value("corid", ""));
  }

  mosquitto* client_ = nullptr;
  std::atomic<int> subscriptions_{0};
  std::atomic<std::uint64_t> reports_{0};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mu_;  // guards answers_
  std::vector<std::string> answers_;
};

// What the adapter's log says, read as it grows.
struct LogWatch {
  std::filesystem::path path;
  std::uintmax_t offset = 0;
  std::string partial;
  std::uint64_t drops = 0;
  std::string drop_bound;
  int established = 0;
  std::vector<std::pair<double, std::string>> losses;  // seconds since the stall (before it: < 0), reason
  std::vector<double> established_at;                  // seconds since the stall (before it: < 0)

  // `stall_at`: when the stall begins or began.
  void scan(Clock::time_point stall_at) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += chunk.size();
    partial += chunk;
    const double at = seconds_since(stall_at);
    std::size_t start = 0;
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
      const std::string_view line(partial.data() + start, nl - start);
      if (const auto d = line.find(kDropLine); d != std::string_view::npos) {
        ++drops;
        const auto rest = line.substr(d + std::strlen(kDropLine));
        drop_bound = std::string(rest.substr(0, rest.find(' ')));
      } else if (const auto l = line.find(kLossLine); l != std::string_view::npos) {
        losses.emplace_back(at, std::string(line.substr(l + std::strlen(kLossLine))));
      } else if (line.find(kEstablishedLine) != std::string_view::npos) {
        ++established;
        established_at.push_back(at);
      }
      start = nl + 1;
    }
    partial.erase(0, start);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADAX_BINARY [HEATERS] [HEALTHY] [STALL] [AFTER]\n", argv[0]);
    return 2;
  }
  const std::string adax = argv[1];
  const int heaters = argc > 2 ? std::stoi(argv[2]) : 400;
  const auto healthy = std::chrono::seconds(argc > 3 ? std::stoi(argv[3]) : 60);
  const auto stall = std::chrono::seconds(argc > 4 ? std::stoi(argv[4]) : 60);
  const auto after = std::chrono::seconds(argc > 5 ? std::stoi(argv[5]) : 30);
  const bool print_samples = std::getenv("STALL_SOAK_SAMPLES") != nullptr;

  sim::Broker broker;
  StallRelay relay(broker.Port());
  sim::CloudBridge bridge(broker.Uri(), {.token = "tok-1"});
  sim::FakeHeaterCloud cloud(soak::OneHeaterRooms(heaters, kUser, "Stall home"));
  cloud.SetHubToken("tok-1");
  cloud.AddOAuthToken("stall-user", kUser);
  // Every answered poll changes every value: the next poll reports them all.
  std::atomic<int> round{0};
  std::atomic<std::uint64_t> polls{0};
  cloud.SetObserver([&](sim::HeaterEndpoint endpoint, const sim::RecordedRequest&, int status) {
    if (endpoint != sim::HeaterEndpoint::kState || status != 200) return;
    ++polls;
    soak::ChangeEveryValue(cloud, heaters, ++round);
  });
  sim::TempDir temp("adax-stall-soak");
  const std::filesystem::path dir = temp.path();
  if (const std::string err =
          soak::WriteLoggedInWorkDir(dir, std::filesystem::path(ADAX_SOURCE_DIR) / "defaults", relay.Uri(), kUser);
      !err.empty()) {
    std::fprintf(stderr, "work directory: %s\n", err.c_str());
    return 2;
  }
  HubApp app(broker.Host(), broker.Port());
  if (!app.Ready()) {
    std::fprintf(stderr, "the hub app did not subscribe\n");
    return 2;
  }
  sim::Process proc({adax, "-c", dir.string()}, soak::AdaxEnvironment(dir, cloud.Url()), dir / "out");
  if (!proc.WaitForOutput("<main> soak build: a minute of the poller lasts", 30s)) {
    std::fprintf(stderr, "not a soak build of adax (no soak line in its log)\n%s\n", proc.Stderr().c_str());
    return 2;
  }
  // Logged in and polling: the first poll's reports are in.
  const auto start_limit = Clock::now() + 60s;
  while (Clock::now() < start_limit && app.Reports() < 3 * static_cast<std::uint64_t>(heaters)) {
    std::this_thread::sleep_for(50ms);
  }
  if (app.Reports() < 3 * static_cast<std::uint64_t>(heaters)) {
    std::fprintf(stderr, "no first poll's reports within 60 s (%llu received)\n",
                 static_cast<unsigned long long>(app.Reports()));
    return 2;
  }

  // The flood: every second, a report request for the temperature and the
  // meter of every heater.
  std::atomic<std::uint64_t> requests{0};
  std::jthread flood([&](std::stop_token stop) {
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      for (int i = 0; i < heaters; ++i) {
        const std::string id = std::to_string(4000 + i);
        app.Send(std::string(kDeviceCmds) + "sv:sensor_temp/ad:" + id, "sensor_temp",
                 "cmd.sensor.get_report");
        app.Send(std::string(kDeviceCmds) + "sv:meter_elec/ad:" + id, "meter_elec",
                 "cmd.meter.get_report");
        requests += 2;
      }
      next += 1s;
      std::this_thread::sleep_until(next);
    }
  });

  LogWatch log;
  log.path = dir / "out/stderr.txt";
  // When the stall will begin; set again when it does.
  Clock::time_point stall_at = Clock::now() + healthy;
  log.scan(stall_at);
  enum Phase { kHealthy, kStalled, kAfter };
  struct Sample {
    Phase phase;
    double at;
    soak::Figures mem;
  };
  std::vector<Sample> samples;
  std::uint64_t reports_at[4] = {app.Reports(), 0, 0, 0};
  std::optional<Clock::time_point> stall_began;
  int established_before = 0;  // connections made before the stall
  std::optional<double> answered_after_s;
  std::optional<double> asked_at_s;
  std::string asked_uid;
  const auto run_phase = [&](Phase phase, std::chrono::seconds length) {
    const auto began = Clock::now();
    for (auto next = began + 1s; next <= began + length; next += 1s) {
      // The answer's time is taken to within 20 ms.
      while (Clock::now() < next) {
        if (!asked_uid.empty() && !answered_after_s && app.Answered(asked_uid)) {
          answered_after_s = seconds_since(*stall_began) - *asked_at_s;
        }
        std::this_thread::sleep_for(20ms);
      }
      const soak::Figures m = soak::FiguresOf(proc.Pid());
      samples.push_back({phase, seconds_since(began), m});
      log.scan(stall_at);
      if (print_samples) {
        std::printf("  %s %5.1f s: VmRSS %ld kB, VmHWM %ld kB, reports %llu, drops %llu\n",
                    phase == kHealthy ? "healthy" : phase == kStalled ? "stalled" : "after  ", samples.back().at,
                    m.rss_kb, m.hwm_kb, static_cast<unsigned long long>(app.Reports()),
                    static_cast<unsigned long long>(log.drops));
        std::fflush(stdout);
      }
      // Once connected again after the stall: one get_state, answered or not.
      if (phase == kAfter && asked_uid.empty() && log.established > established_before) {
        asked_uid = app.Send(kAdapterCmd, "adax", "cmd.app.get_state", true);
        asked_at_s = seconds_since(*stall_began);
      }
      if (!asked_uid.empty() && !answered_after_s && app.Answered(asked_uid)) {
        answered_after_s = seconds_since(*stall_began) - *asked_at_s;
      }
    }
  };
  run_phase(kHealthy, healthy);
  reports_at[1] = app.Reports();
  established_before = log.established;
  stall_at = Clock::now();
  stall_began = stall_at;
  relay.Stall();
  run_phase(kStalled, stall);
  reports_at[2] = app.Reports();
  relay.Resume();
  run_phase(kAfter, after);
  reports_at[3] = app.Reports();
  // The get_state answer, if still owed: at most 60 s more.
  const auto owe_limit = Clock::now() + 60s;
  if (asked_uid.empty()) {
    while (Clock::now() < owe_limit && log.established <= established_before) {
      std::this_thread::sleep_for(200ms);
      log.scan(stall_at);
    }
    if (log.established > established_before) {
      asked_uid = app.Send(kAdapterCmd, "adax", "cmd.app.get_state", true);
      asked_at_s = seconds_since(*stall_began);
    }
  }
  while (!asked_uid.empty() && !answered_after_s && Clock::now() < owe_limit) {
    std::this_thread::sleep_for(50ms);
    if (app.Answered(asked_uid)) answered_after_s = seconds_since(*stall_began) - *asked_at_s;
  }
  flood.request_stop();
  flood.join();
  log.scan(stall_at);
  const soak::Figures end = soak::FiguresOf(proc.Pid());
  const bool running = proc.Running();
  proc.Stop();
  log.scan(stall_at);
  // STALL_SOAK_LOG=PATH keeps the adapter's log.
  if (const char* keep = std::getenv("STALL_SOAK_LOG")) {
    std::error_code ec;
    std::filesystem::copy_file(log.path, keep, std::filesystem::copy_options::overwrite_existing, ec);
  }

  const auto figures = [&](Phase phase) {
    long first = -1, last = 0, peak = 0, hwm = 0;
    for (const auto& s : samples) {
      if (s.phase != phase) continue;
      if (first < 0) first = s.mem.rss_kb;
      last = s.mem.rss_kb;
      peak = std::max(peak, s.mem.rss_kb);
      hwm = std::max(hwm, s.mem.hwm_kb);
    }
    return std::array<long, 4>{first, last, peak, hwm};
  };
  const auto h = figures(kHealthy), s = figures(kStalled), a = figures(kAfter);
  std::printf("stall soak: %d heaters, %lld s healthy, %lld s stalled, %lld s after; %llu report requests, %llu polls\n",
              heaters, static_cast<long long>(healthy.count()), static_cast<long long>(stall.count()),
              static_cast<long long>(after.count()), static_cast<unsigned long long>(requests.load()),
              static_cast<unsigned long long>(polls.load()));
  std::printf("  healthy: VmRSS %ld kB at its start, %ld kB at its end, peak %ld kB (VmHWM %ld kB)\n", h[0], h[1],
              h[2], h[3]);
  std::printf("  stalled: VmRSS peak %ld kB, %ld kB at its end (VmHWM %ld kB)\n", s[2], s[1], s[3]);
  std::printf("  after:   VmRSS %ld kB at its end, peak %ld kB (VmHWM %ld kB); at exit VmRSS %ld kB, VmHWM %ld kB\n",
              a[1], a[2], a[3], end.rss_kb, end.hwm_kb);
  std::printf("  reports received: healthy %llu, stalled %llu, after %llu\n",
              static_cast<unsigned long long>(reports_at[1] - reports_at[0]),
              static_cast<unsigned long long>(reports_at[2] - reports_at[1]),
              static_cast<unsigned long long>(reports_at[3] - reports_at[2]));
  std::printf("  publications dropped (warning lines): %llu, the buffer's bound %s\n",
              static_cast<unsigned long long>(log.drops), log.drop_bound.empty() ? "(no warning)" : log.drop_bound.c_str());
  if (log.losses.empty()) std::printf("  NO connection loss line\n");
  // Times from the stall's beginning; a negative one is before it.
  for (const auto& [at, reason] : log.losses) std::printf("  connection lost at %+.1f s: \"%s\"\n", at, reason.c_str());
  for (double at : log.established_at) std::printf("  connection established at %+.1f s\n", at);
  std::printf("  relay connections: %d, %d of them ended while stalled\n", relay.Connections(),
              relay.EndedWhileStalled());
  if (asked_uid.empty()) {
    std::printf("  NO reconnect after the stall: get_state not asked\n");
  } else if (answered_after_s) {
    std::printf("  get_state asked %.1f s after the stall began, answered in %.2f s\n", *asked_at_s, *answered_after_s);
  } else {
    std::printf("  get_state asked %.1f s after the stall began, NOT answered\n", *asked_at_s);
  }
  std::printf("  adapter %s at the end\n", running ? "running" : "NOT RUNNING");
  return running && answered_after_s ? 0 : 1;
}
