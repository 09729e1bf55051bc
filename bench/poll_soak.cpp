// A day of polls in minutes: the real adax, logged in, against the fake
// heater cloud (every value changes after every answered poll; about one
// state call in ten fails: a 500, no answer within the call's time-out, or a
// 429 with Retry-After), with 3 broker restarts and 2 hub token refusals
// (the heater cloud refuses the token in use and the cloud bridge hands out
// the next one), a configuration call that fails at the start, and a logout
// and a new login whose poller start's configuration call fails. Prints the
// polls made, the time with no answered poll after each kind of failure
// (from the failing answer to the next answered poll), the reports expected
// and received,
// the adapter's memory, threads and descriptors at the start and the end, its
// log bytes per poll at the default level, what it wrote to its data
// directory and the hub token requests. Asserts nothing; not run by the
// tests. Exit status 1 when a report is missing or the run did not finish.
//
//   poll_soak ADAX_BINARY [HEATERS] [POLLS] [SEED]
//   poll_soak build-soak/adax 200 288
//
// The adapter must come from a soak build (-DADAX_TEST_MINUTE_MS=...): its
// poll interval, 5 minutes, then lasts 5 of those minutes. The run gives up
// after 20 minutes of real time. POLL_SOAK_REAL_MINUTES=1 runs a product
// build instead (a few polls, 5 real minutes apart), to check that the soak
// build's figures per poll are the product's; POLL_SOAK_NO_REFUSALS=1 leaves
// the token refusals out.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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
#include "sim/tcp_gate.hpp"
#include "sim/temp_dir.hpp"
#include "sim/work_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kUser = 1001;
constexpr char kDeviceEvents[] = "pt:j1/mt:evt/rt:dev/rn:adax/ad:1/";

using soak::Figures;

// Counts the device reports on the bus, by type; its own connection, back
// after every broker restart (the library's own thread reconnects it).
class ReportCounter {
 public:
  explicit ReportCounter(const std::string& uri) {
    mosquitto_lib_init();
    const std::string id = "soak_counter_" + std::to_string(::getpid());
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) return;
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<ReportCounter*>(self)->on_message(m);
    });
    mosquitto_connect_callback_set(client_, [](mosquitto* c, void*, int rc) {
      if (rc != 0) return;
      mosquitto_subscribe(c, nullptr, (std::string(kDeviceEvents) + "#").c_str(), 1);
    });
    // The broker's answer: from here on every report reaches the counter.
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* counter = static_cast<ReportCounter*>(self);
      counter->subscribed_ = true;
      ++counter->subscriptions_;
    });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int) {
      static_cast<ReportCounter*>(self)->subscribed_ = false;
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    // "tcp://HOST:PORT", as the simulated broker gives it.
    std::string rest = uri.substr(uri.find("://") + 3);
    const auto colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon);
    const int port = std::atoi(rest.substr(colon + 1).c_str());
    mosquitto_connect(client_, host.c_str(), port, 30);
    mosquitto_loop_start(client_);
    for (int i = 0; i < 1000 && !subscribed_; ++i) std::this_thread::sleep_for(10ms);
  }
  ~ReportCounter() {
    if (client_ == nullptr) return;
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  std::uint64_t Total() const {
    std::lock_guard lk(mu_);
    return total_;
  }
  std::map<std::string, std::uint64_t> ByType() const {
    std::lock_guard lk(mu_);
    return by_type_;
  }
  bool Subscribed() const { return subscribed_; }
  // Publishes a command as the hub does (QoS 1).
  void Publish(const std::string& topic, const std::string& payload) {
    if (client_ == nullptr) return;
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  // Subscriptions the broker confirmed so far (one per connection).
  std::uint64_t Subscriptions() const { return subscriptions_; }

 private:
  void on_message(const mosquitto_message* m) {
    if (std::string_view(m->topic).rfind(kDeviceEvents, 0) != 0) return;
    const std::string p(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    for (const char* type : {"evt.sensor.report", "evt.setpoint.report", "evt.meter.report"}) {
      if (p.find(std::string("\"type\":\"") + type + "\"") != std::string::npos) {
        std::lock_guard lk(mu_);
        ++by_type_[type];
        ++total_;
      }
    }
  }

  mosquitto* client_ = nullptr;
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  std::map<std::string, std::uint64_t> by_type_;
  std::atomic<bool> subscribed_{false};
  std::atomic<std::uint64_t> subscriptions_{0};
};

// What the adapter writes to its data directory: the files made there (each
// atomic save makes a temporary file) and the bytes of each file renamed or
// written into place.
class DataWatch {
 public:
  explicit DataWatch(std::filesystem::path dir) : dir_(std::move(dir)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~DataWatch() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t Files() const { return files_; }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  void run(const std::stop_token& stop) {
    alignas(inotify_event) char buf[8192];
    while (!stop.stop_requested() && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string name = e->len > 0 ? e->name : "";
        if (e->mask & IN_CREATE) ++files_;
        // A temporary file is gone (renamed) by now; the file renamed into
        // place has the bytes that were written.
        if (e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) {
          struct stat st{};
          if (::stat((dir_ / name).c_str(), &st) == 0 && (e->mask & IN_MOVED_TO)) {
            bytes_ += static_cast<std::uint64_t>(st.st_size);
          } else if ((e->mask & IN_CLOSE_WRITE) && ::stat((dir_ / name).c_str(), &st) == 0 &&
                     name.find(".tmp") == std::string::npos && name.find('~') == std::string::npos) {
            bytes_ += static_cast<std::uint64_t>(st.st_size);  // written in place (the lock note)
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::filesystem::path dir_;
  int fd_ = -1;
  std::atomic<std::uint64_t> files_{0}, bytes_{0};
  std::jthread thread_;
};

// A command to the adapter, as the hub sends it.
std::string adapter_command(const std::string& type, const std::string& val_t, const nlohmann::json& val) {
  static int counter = 0;
  return nlohmann::json{{"type", type}, {"serv", "adax"}, {"val_t", val_t}, {"val", val}, {"props", nullptr},
                        {"tags", nullptr}, {"ver", "1"}, {"uid", "soak-" + std::to_string(++counter)},
                        {"src", "soak"}, {"ctime", "2026-12-15T08:00:00Z"}}
      .dump();
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADAX_BINARY [HEATERS] [POLLS] [SEED]\n", argv[0]);
    return 2;
  }
  const std::string adax = argv[1];
  const int heaters = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::uint64_t target_polls = argc > 3 ? std::stoull(argv[3]) : 288;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 1;
  const auto started = Clock::now();
  const auto deadline = started + (std::getenv("POLL_SOAK_REAL_MINUTES") != nullptr ? 60min : 20min);

  sim::Broker broker;
  // The adapter reaches the broker through a gate that is closed while the
  // broker restarts and opened once the counter is back: the adapter loses
  // its connection and meets a fresh broker, and what it sends after the
  // reconnect finds the counter subscribed (without the gate, reports sent
  // before the counter is back would be counted as missing).
  sim::TcpGate gate(broker.Port());
  sim::CloudBridge bridge(broker.Uri(), {.token = "tok-1"});
  sim::FakeHeaterCloud cloud(soak::OneHeaterRooms(heaters, kUser, "Soak home"));
  cloud.SetHubToken("tok-1");
  cloud.AddOAuthToken("soak-user", kUser);
  // The start's configuration call fails once.
  cloud.FailEndpoint(sim::HeaterEndpoint::kConfiguration, 503, "busy", 1);
  sim::TempDir temp("adax-poll-soak");
  const std::filesystem::path dir = temp.path();
  if (const std::string err =
          soak::WriteLoggedInWorkDir(dir, std::filesystem::path(ADAX_SOURCE_DIR) / "defaults", gate.Uri(), kUser);
      !err.empty()) {
    std::fprintf(stderr, "work directory: %s\n", err.c_str());
    return 2;
  }
  ReportCounter counter(broker.Uri());

  // Per state call answered: the counts, the values changed after each
  // answered poll, and the fault the next call meets (about one in ten).
  std::mutex mu;
  std::uint64_t polls = 0, answered = 0, failed_injected = 0, refused = 0;
  std::map<std::string, std::uint64_t> injected;
  std::mt19937 rng(seed);
  int round = 0;
  const auto client_timeout_ms = 2000;  // the soak build's shortest call time-out
  // The time with no answered poll after a failure: from the failing answer
  // (for a time-out, from its request) to the next answered poll, by kind.
  std::optional<Clock::time_point> outage_since;
  std::string outage_kind;
  std::map<std::string, std::vector<double>> gaps_ms;
  const auto outage_begins = [&](std::string kind, Clock::time_point at) {
    if (outage_since) return;
    outage_since = at;
    outage_kind = std::move(kind);
  };
  cloud.SetObserver([&](sim::HeaterEndpoint endpoint, const sim::RecordedRequest&, int status) {
    if (endpoint == sim::HeaterEndpoint::kConfiguration) {
      std::lock_guard lk(mu);
      if (status != 200) outage_begins(answered == 0 ? "configuration at the start" : "configuration after a login", Clock::now());
      return;
    }
    if (endpoint != sim::HeaterEndpoint::kState) return;
    std::lock_guard lk(mu);
    ++polls;
    if (status == 200 && outage_since) {
      gaps_ms[outage_kind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - *outage_since).count());
      outage_since.reset();
    }
    if (status == 401 || status == 403) {
      outage_begins("token refusal", Clock::now());
    } else if (status == 500) {
      outage_begins("500", Clock::now());
    } else if (status == 503) {
      outage_begins("time-out", Clock::now() - std::chrono::milliseconds(client_timeout_ms + 500));
    } else if (status == 429) {
      outage_begins("429", Clock::now());
    }
    if (status == 200) {
      ++answered;
      ++round;
      soak::ChangeEveryValue(cloud, heaters, round);
    } else if (status == 401 || status == 403) {
      ++refused;
    } else {
      ++failed_injected;
    }
    if (std::uniform_int_distribution<int>(0, 9)(rng) != 0) return;
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
      case 0:
        cloud.FailEndpoint(sim::HeaterEndpoint::kState, 500, R"({"message":"soak"})", 1);
        ++injected["500"];
        break;
      case 1:
        // No answer within the call's time-out; the late answer is a 503.
        cloud.SetFault(sim::HeaterEndpoint::kState,
                       sim::Fault{503, "late", "text/plain", std::chrono::milliseconds(client_timeout_ms + 500), 1});
        ++injected["time-out"];
        break;
      default:
        cloud.SetFault(sim::HeaterEndpoint::kState,
                       sim::Fault{429, "slow down", "text/plain", {}, 1, false, {{"Retry-After", "1"}}});
        ++injected["429"];
        break;
    }
  });

  DataWatch data(dir / "data");
  sim::Process proc({adax, "-c", dir.string()}, soak::AdaxEnvironment(dir, cloud.Url()), dir / "out");
  // POLL_SOAK_REAL_MINUTES=1 runs a product build as it is (real minutes: a
  // few polls take that many times 5 minutes), to compare its figures with
  // those of the soak build.
  const bool real_minutes = std::getenv("POLL_SOAK_REAL_MINUTES") != nullptr;
  if (!real_minutes && !proc.WaitForOutput("<main> soak build: a minute of the poller lasts", 30s)) {
    std::fprintf(stderr, "not a soak build of adax (no soak line in its log)\n%s\n", proc.Stderr().c_str());
    return 2;
  }
  const auto expected_now = [&] {
    std::lock_guard lk(mu);
    return answered * 3 * static_cast<std::uint64_t>(heaters);
  };
  const auto polls_now = [&] {
    std::lock_guard lk(mu);
    return polls;
  };
  const auto settle = [&](std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until && counter.Total() < expected_now()) std::this_thread::sleep_for(20ms);
  };
  // The start figures: after the first poll's reports.
  while (Clock::now() < deadline && (expected_now() == 0 || counter.Total() < expected_now())) {
    std::this_thread::sleep_for(20ms);
  }
  const Figures start = soak::FiguresOf(proc.Pid());
  const auto log_at_start = file_size_or_zero(dir / "out/stderr.txt");
  const std::uint64_t polls_at_start = polls_now();

  // Events at fixed shares of the run: broker restarts at 1/4, 2/4, 3/4, token
  // refusals at 1/3 and 2/3.
  struct Event {
    std::uint64_t at;
    int kind;  // 0 broker restart, 1 token refusal, 2 logout and login
  };
  std::vector<Event> events;
  // POLL_SOAK_NO_REFUSALS=1 leaves the token refusals out (an adapter that
  // does not fetch a refused token again polls in vain after the first).
  if (target_polls >= 12) events = {{target_polls / 4, 0}, {target_polls / 3, 1}, {target_polls / 2, 0},
                            {2 * target_polls / 3, 1}, {3 * target_polls / 4, 0},
                            {5 * target_polls / 6, 2}};  // fewer polls: none
  if (std::getenv("POLL_SOAK_NO_REFUSALS") != nullptr) std::erase_if(events, [](const Event& e) { return e.kind == 1; });
  int restarts = 0, refusals = 0;
  for (const auto& ev : events) {
    while (Clock::now() < deadline && polls_now() < ev.at) std::this_thread::sleep_for(20ms);
    if (ev.kind == 0) {
      settle(5s);  // what came of the polls so far is in before the broker goes
      gate.Close();
      const std::uint64_t subscriptions = counter.Subscriptions();
      broker.Restart();
      for (int i = 0; i < 1000 && counter.Subscriptions() == subscriptions; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      gate.Open();
      ++restarts;
      std::printf("  broker restarted at poll %llu\n", static_cast<unsigned long long>(polls_now()));
    } else if (ev.kind == 2) {
      // The login's own configuration call is answered, the poller's start
      // after it fails once.
      sim::Fault fault{503, "busy", "text/plain", {}, 1};
      fault.after = 1;
      cloud.SetFault(sim::HeaterEndpoint::kConfiguration, fault);
      const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
      counter.Publish(topic, adapter_command("cmd.auth.logout", "null", nullptr));
      counter.Publish(topic, adapter_command("cmd.auth.set_tokens", "object", {{"access_token", "soak-user"}}));
      std::printf("  logout and login at poll %llu\n", static_cast<unsigned long long>(polls_now()));
    } else {
      ++refusals;
      const std::string next = "tok-" + std::to_string(refusals + 1);
      bridge.SetOptions({.token = next});
      cloud.SetHubToken(next);
      std::printf("  hub token refused at poll %llu (the bridge now hands out %s)\n",
                  static_cast<unsigned long long>(polls_now()), next.c_str());
    }
    std::fflush(stdout);
  }
  while (Clock::now() < deadline && polls_now() < target_polls) std::this_thread::sleep_for(20ms);
  const bool finished = polls_now() >= target_polls;
  settle(10s);
  const Figures end = soak::FiguresOf(proc.Pid());
  const double real_s = std::chrono::duration<double>(Clock::now() - started).count();
  proc.Stop();

  const auto log_bytes = file_size_or_zero(dir / "out/stderr.txt");
  std::lock_guard lk(mu);
  const std::uint64_t expected = answered * 3 * static_cast<std::uint64_t>(heaters);
  const std::uint64_t received = counter.Total();
  const std::uint64_t soak_polls = polls - polls_at_start;
  std::printf("poll soak: %d heaters, %.0f s of real time%s\n", heaters, real_s,
              finished ? "" : " (STOPPED AT 20 MINUTES)");
  std::printf("  polls made: %llu (answered %llu, injected failures met %llu, refused %llu)\n",
              static_cast<unsigned long long>(polls), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(failed_injected), static_cast<unsigned long long>(refused));
  std::printf("  failures injected: 500 %llu, time-out %llu, 429 %llu; broker restarts %d; token refusals %d\n",
              static_cast<unsigned long long>(injected["500"]), static_cast<unsigned long long>(injected["time-out"]),
              static_cast<unsigned long long>(injected["429"]), restarts, refusals);
  for (const auto& [kind, gaps] : gaps_ms) {
    double longest = 0, sum = 0;
    for (double g : gaps) {
      longest = std::max(longest, g);
      sum += g;
    }
    std::printf("  no poll after a failure (%s): %zu times, mean %.0f ms, longest %.0f ms\n", kind.c_str(), gaps.size(),
                sum / static_cast<double>(gaps.size()), longest);
  }
  if (outage_since) std::printf("  STILL NO POLL since a failure (%s)\n", outage_kind.c_str());
  std::printf("  reports expected %llu, received %llu, missing %lld", static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(received),
              static_cast<long long>(expected) - static_cast<long long>(received));
  for (const auto& [type, n] : counter.ByType()) std::printf(" (%s %llu)", type.c_str(), static_cast<unsigned long long>(n));
  std::printf("\n");
  std::printf("  start: VmRSS %ld kB, VmHWM %ld kB, threads %ld, descriptors %ld\n", start.rss_kb, start.hwm_kb,
              start.threads, start.fds);
  std::printf("  end:   VmRSS %ld kB, VmHWM %ld kB, threads %ld, descriptors %ld\n", end.rss_kb, end.hwm_kb,
              end.threads, end.fds);
  std::printf("  log: %llu bytes in all, %.0f bytes per poll after the first\n",
              static_cast<unsigned long long>(log_bytes),
              soak_polls > 0 ? static_cast<double>(log_bytes - log_at_start) / static_cast<double>(soak_polls) : 0.0);
  std::printf("  data directory: %llu bytes, %llu files written\n", static_cast<unsigned long long>(data.Bytes()),
              static_cast<unsigned long long>(data.Files()));
  std::printf("  hub token requests: %zu\n", bridge.Requests().size());
  return finished && received >= expected ? 0 : 1;
}
