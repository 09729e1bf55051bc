// hubsim: runs the adapter against a simulated hub and prints the bus
// conversation as the hub sees it.
//
//   hubsim [--once] [--keep] [--broker URI] [--adax PATH] [--defaults DIR]
//
// It starts a mosquitto broker on a free loopback port (or uses --broker), the
// hub's cloud bridge, a heater cloud serving a sample house over HTTP on
// loopback, writes a work directory and starts the adapter on it. Then it
// plays the hub's part (see script.hpp), checking every answer, and goes on
// showing live traffic while the house's rooms warm and cool, until Ctrl-C or
// SIGTERM. With --once it ends after the script: exit status 0 only when
// every step went as expected. Every process it started is stopped on the way
// out, and the work directory removed unless --keep is given.

#include <signal.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/stop_wait.hpp"
#include "house.hpp"
#include "hub_bus.hpp"
#include "script.hpp"
#include "sim/broker.hpp"
#include "sim/cloud_bridge.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/process.hpp"
#include "transcript.hpp"
#include "workdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Ctrl-C reaches the broker and the adapter too (they share our process
// group): the lost connections that follow are expected, so the bus
// library's error lines are silenced at once. Both stores are lock-free
// atomics, safe in a signal handler.
extern "C" void on_stop_signal(int) {
  g_stop.store(true);
  base::logging::SetLevel(base::logging::Level::kFatal);
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

struct Options {
  bool once = false;
  bool keep = false;
  std::string broker;
  std::string adax = ADAX_BINARY;
  std::string defaults = std::string(ADAX_SOURCE_DIR) + "/defaults";
};

constexpr char kUsage[] =
    "usage: hubsim [--once] [--keep] [--broker URI] [--adax PATH] [--defaults DIR]\n"
    "  --once          end after the scripted part; exit status 0 only if every step went as expected\n"
    "  --keep          keep the work directory (with the adapter's log) on exit\n"
    "  --broker URI    use this MQTT broker instead of starting mosquitto on a free loopback port\n"
    "  --adax PATH     the adapter's executable\n"
    "  --defaults DIR  the installed defaults (config.json, app-manifest.json)\n";

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--once") {
      o.once = true;
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--broker" && (v = value())) {
      o.broker = *v;
    } else if (arg == "--adax" && (v = value())) {
      o.adax = *v;
    } else if (arg == "--defaults" && (v = value())) {
      o.defaults = *v;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// A fresh directory under the temporary directory.
fs::path make_work_dir() {
  std::string tmpl = (fs::temp_directory_path() / "hubsim-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a work directory in /tmp");
  return tmpl;
}

// Removes the work directory on the way out, unless it is to be kept.
class WorkDirGuard {
 public:
  WorkDirGuard(fs::path dir, bool keep, hubsim::Transcript& out) : dir_(std::move(dir)), keep_(keep), out_(out) {}
  ~WorkDirGuard() {
    if (keep_) {
      out_.Note(fmt::format("hubsim: work directory kept: {} (adapter log: {})", dir_.string(),
                            (dir_ / "log/stderr.txt").string()));
      return;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  WorkDirGuard(const WorkDirGuard&) = delete;
  WorkDirGuard& operator=(const WorkDirGuard&) = delete;

 private:
  fs::path dir_;
  bool keep_;
  hubsim::Transcript& out_;
};

// The last `lines` lines of a text ("(empty)" for none).
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  if (end == 0) return "(empty)";
  std::size_t start = end;
  for (std::size_t n = 0; n < lines && start > 0; ++n) {
    std::size_t nl = text.rfind('\n', start - 1);
    start = nl == std::string::npos ? 0 : nl;
    if (nl == std::string::npos) break;
  }
  if (start > 0) ++start;  // after the newline
  return text.substr(start, end - start);
}

int run(const Options& options, hubsim::Transcript& out) {
  out.Note("hubsim: a simulated hub for the adax adapter");

  std::unique_ptr<sim::Broker> broker;
  std::string uri = options.broker;
  if (uri.empty()) {
    broker = std::make_unique<sim::Broker>();
    uri = broker->Uri();
  }
  out.Note(fmt::format("  broker        {}{}", uri, broker ? " (mosquitto started by hubsim)" : ""));

  sim::FakeHeaterCloud cloud(hubsim::SampleHouse());
  cloud.SetHubToken(hubsim::kHubToken);
  cloud.AddOAuthToken(hubsim::kUserToken, hubsim::kUser);
  cloud.SetObserver([&out, &cloud](sim::HeaterEndpoint endpoint, const sim::RecordedRequest& request, int status) {
    out.Cloud(hubsim::EndpointName(endpoint), request.method,
              hubsim::CloudBrief(endpoint, request, status, cloud.Scenario()));
  });
  std::size_t homes = 0, rooms = 0, heaters = 0;
  for (const auto& user : cloud.Scenario().users) {
    for (const auto& home : user.homes) {
      ++homes;
      for (const auto& room : home.rooms) {
        ++rooms;
        heaters += room.heaters.size();
      }
    }
  }
  out.Note(fmt::format("  heater cloud  {} (user {}: {} homes, {} rooms, {} heaters)", cloud.Url(), hubsim::kUser,
                       homes, rooms, heaters));

  hubsim::HubBus hub(uri, out);
  sim::CloudBridge bridge(uri, {.token = hubsim::kHubToken});

  const fs::path dir = make_work_dir();
  WorkDirGuard dir_guard(dir, options.keep, out);
  if (auto st = hubsim::WriteWorkDir(dir, options.defaults, uri); !st.ok()) {
    throw std::runtime_error("cannot write the work directory: " + st.error().text());
  }
  out.Note(fmt::format("  work dir      {}", dir.string()));
  out.Note("  lines: time, direction (-> hub to adapter, <- adapter to hub, ~> adapter to heater cloud), "
           "topic, type, value");

  sim::Process adapter({options.adax, "-c", dir.string()},
                       {{"ADAX_HUB_INFO_PATH", hubsim::HubInfoPath(dir).string()},
                        {"ADAX_PARTNER_API_URL", cloud.Url()},
                        {"ADAX_HEATER_API_URL", cloud.Url()},
                        {"ADAX_INTERNET_CHECK_HOST", "localhost"}},
                       dir / "log");
  out.Note(fmt::format("  adapter       {} -c {} (pid {})", options.adax, dir.string(), adapter.Pid()));

  const auto started = std::chrono::steady_clock::now();
  hubsim::Script script(hub, cloud, adapter, out, [] { return g_stop.load(); });
  const auto results = script.Run();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t passed = 0;
  for (const auto& r : results) passed += r.ok ? 1 : 0;
  const bool all_ok = passed == script.StepCount();
  out.Note(fmt::format("hubsim: {} of {} steps OK ({:.1f} s)", passed, script.StepCount(), took));

  if (!all_ok) {
    if (g_stop.load()) return 130;
    out.Note("hubsim: the adapter's last log lines:");
    out.Write(tail(adapter.Stderr(), 25));
    return 1;
  }
  if (options.once) return 0;

  // Live: the house's rooms warm and cool in real time; the adapter reports
  // what it sees at every poll (every 5 minutes).
  out.Note(fmt::format("hubsim: live traffic; the adapter polls every {} minutes. Ctrl-C stops everything.",
                       hubsim::kPollMinutes));
  std::jthread drift([&](std::stop_token stop) {
    constexpr auto kTick = 10s;
    for (;;) {
      if (base::SleepFor(stop, kTick)) break;
      cloud.Advance(kTick);
    }
  });
  int status = 0;
  while (!g_stop.load()) {
    if (!adapter.Running()) {
      out.Note(fmt::format("hubsim: the adapter ended with exit status {}", adapter.Wait(0ms).value_or(-1)));
      out.Write(tail(adapter.Stderr(), 25));
      status = 1;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  drift.request_stop();
  drift.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  install_stop_handlers();
  // The bus library's own log lines would break up the transcript; only its
  // errors are shown.
  base::logging::SetLevel(base::logging::Level::kError);

  hubsim::Transcript out(std::cout);
  int status = 1;
  try {
    status = run(*options, out);
  } catch (const std::exception& e) {
    out.Note(fmt::format("hubsim: {}", e.what()));
    status = 1;
  }
  out.Note(g_stop.load() ? "hubsim: stopped" : "hubsim: done");
  return status;
}
