// Soak of the adapter's start against a broker that comes up late, as at a
// hub's boot: for every delay of the table, RUNS times, a broker is stopped,
// the adapter started, the broker started DELAY later (with the hub's cloud
// bridge), and the adapter asked for its state for up to LIMIT seconds from
// its start. Prints one line per start and, at the end,
// "N of M starts answered" (overall and per delay). Asserts nothing; not run
// by the tests.
//
//   late_broker_soak ADAX_BINARY [RUNS] [DELAYS] [LIMIT] [JOBS]
//   late_broker_soak build/adax 10 0.3,1,2,5,9 40 4
//
// Defaults: 4 runs, delays 0.3,1,2,5,9 s, limit 40 s, 4 starts at a time.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/message.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "sim/cloud_bridge.hpp"
#include "sim/process.hpp"
#include "sim/temp_dir.hpp"
#include "sim/work_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:soak/ad:1";

struct Outcome {
  bool answered = false;
  double seconds = 0;  // from the adapter's start to the answer
};

bool has_reply(const std::vector<sim::Recorded>& all, const std::string& uid) {
  for (const auto& r : all) {
    if (r.topic != kReplyTopic) continue;
    auto j = json::parse(r.payload, nullptr, false);
    if (!j.is_discarded() && j.value("corid", "") == uid) return true;
  }
  return false;
}

Outcome one_start(const std::string& adax, std::chrono::milliseconds delay, std::chrono::milliseconds limit) {
  sim::Broker broker;
  broker.Stop();
  sim::TempDir dir("adax-soak");
  auto written = sim::WriteWorkDir(dir.path(), std::filesystem::path(ADAX_SOURCE_DIR) / "defaults",
                                   {{"mqtt_server_uri", broker.Uri()}, {"log_level", "info"}}, "h1");
  if (!written.ok()) throw std::runtime_error(written.error().text());
  sim::Process process({adax, "-c", dir.path().string()},
                       {{"ADAX_HUB_INFO_PATH", sim::HubInfoPath(dir.path()).string()},
                        {"ADAX_PARTNER_API_URL", "http://127.0.0.1:9"},
                        {"ADAX_HEATER_API_URL", "http://127.0.0.1:9"},
                        {"ADAX_INTERNET_CHECK_HOST", "localhost"}},
                       dir.path() / "out");
  const auto started = Clock::now();
  std::this_thread::sleep_until(started + delay);
  broker.Restart();
  sim::CloudBridge bridge(broker.Uri());
  sim::BusRecorder recorder(broker.Uri(), {kReplyTopic});

  Outcome out;
  const auto deadline = started + limit;
  // Asked again and again: a request before the adapter subscribed is lost.
  while (Clock::now() < deadline) {
    std::string uid = bus::NewUuid();
    json msg{{"type", "cmd.app.get_state"}, {"serv", "adax"}, {"val_t", "null"}, {"val", nullptr},
             {"props", nullptr}, {"tags", nullptr}, {"ver", "1"}, {"uid", uid}, {"src", "soak"},
             {"resp_to", kReplyTopic}};
    recorder.Publish(kAdapterCmd, msg.dump());
    if (recorder.WaitFor([&](const auto& all) { return has_reply(all, uid); }, 1s)) {
      out.answered = true;
      out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      break;
    }
  }
  process.Stop();
  return out;
}

std::vector<std::chrono::milliseconds> parse_delays(const std::string& text) {
  std::vector<std::chrono::milliseconds> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    out.emplace_back(static_cast<std::int64_t>(std::stod(item) * 1000));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADAX_BINARY [RUNS] [DELAYS] [LIMIT] [JOBS]\n", argv[0]);
    return 2;
  }
  const std::string adax = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 4;
  const auto delays = parse_delays(argc > 3 ? argv[3] : "0.3,1,2,5,9");
  const std::chrono::milliseconds limit(static_cast<std::int64_t>((argc > 4 ? std::stod(argv[4]) : 40.0) * 1000));
  const int jobs = argc > 5 ? std::stoi(argv[5]) : 4;

  std::vector<std::chrono::milliseconds> plan;
  for (int r = 0; r < runs; ++r) plan.insert(plan.end(), delays.begin(), delays.end());

  std::mutex mu;
  std::map<std::int64_t, std::pair<int, int>> per_delay;  // delay ms -> answered, starts
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < plan.size();) {
        Outcome o;
        try {
          o = one_start(adax, plan[i], limit);
        } catch (const std::exception& e) {
          std::lock_guard lk(mu);
          std::printf("start %zu: setup failed: %s\n", i + 1, e.what());
          continue;
        }
        std::lock_guard lk(mu);
        auto& [answered, starts] = per_delay[plan[i].count()];
        ++starts;
        if (o.answered) ++answered;
        std::printf("start %zu: broker late by %.1f s: %s", i + 1, static_cast<double>(plan[i].count()) / 1000,
                    o.answered ? "answered" : "NOT answered");
        if (o.answered) std::printf(" after %.1f s", o.seconds);
        std::printf("\n");
        std::fflush(stdout);
      }
    });
  }
  for (auto& w : workers) w.join();

  int answered = 0;
  int starts = 0;
  for (const auto& [ms, counts] : per_delay) {
    std::printf("broker late by %.1f s: %d of %d starts answered\n", static_cast<double>(ms) / 1000, counts.first,
                counts.second);
    answered += counts.first;
    starts += counts.second;
  }
  std::printf("%d of %d starts answered\n", answered, starts);
  return 0;
}
