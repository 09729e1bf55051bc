// The hub around an adapter under measurement: a mosquitto broker on a free
// loopback port, the hub's cloud bridge (answers hub token requests), the fake
// heater cloud (one home, two rooms, three heaters; one user token) and a
// work directory with the installed defaults pointed at that broker and a hub
// information file. Prints what the adapter and the probes need, one
// KEY=value a line, then "READY", and runs until SIGTERM or SIGINT; the work
// directory is removed on the way out.
//
//   hub_fixture [--broker URI] [--hold-control] [--defaults DIR] [WORK_DIR]
//
// With --hold-control every control call (a new target temperature) hangs
// at the fake heater cloud until the fixture ends.
// With --broker it uses a broker that is already running instead of starting
// one (the measurement script starts its own with TCP_NODELAY on).
// With --defaults the work directory's defaults come from DIR instead of the
// source tree's defaults/ (on a machine that has no source tree).
//     BROKER_URI=tcp://127.0.0.1:40123
//     CLOUD_URL=http://127.0.0.1:40124
//     WORK_DIR=/tmp/adax-bench-1234
//     HUB_INFO=/tmp/adax-bench-1234/hub.json
//     OAUTH_TOKEN=bench-user-token
//     READY

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sim/broker.hpp"
#include "sim/cloud_bridge.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/work_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char kHubToken[] = "bench-hub-token";
constexpr char kOAuthToken[] = "bench-user-token";
constexpr std::int32_t kUser = 1001;

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so every thread inherits
  // the mask and sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string broker_uri;
  bool hold_control = false;
  fs::path defaults_dir = fs::path(ADAX_SOURCE_DIR) / "defaults";
  int arg = 1;
  for (;;) {
    if (argc > arg + 1 && std::string(argv[arg]) == "--broker") {
      broker_uri = argv[arg + 1];
      arg += 2;
    } else if (argc > arg + 1 && std::string(argv[arg]) == "--defaults") {
      defaults_dir = argv[arg + 1];
      arg += 2;
    } else if (argc > arg && std::string(argv[arg]) == "--hold-control") {
      hold_control = true;
      arg += 1;
    } else {
      break;
    }
  }
  fs::path dir = argc > arg ? fs::path(argv[arg])
                            : fs::temp_directory_path() / ("adax-bench-" + std::to_string(::getpid()));
  int status = 0;
  try {
    std::unique_ptr<sim::Broker> own_broker;
    if (broker_uri.empty()) {
      own_broker = std::make_unique<sim::Broker>();
      broker_uri = own_broker->Uri();
    }
    sim::CloudBridge bridge(broker_uri, {.token = kHubToken});
    sim::FakeHeaterCloud cloud(sim::FakeHeaterCloud::DefaultScenario());
    cloud.SetHubToken(kHubToken);
    cloud.AddOAuthToken(kOAuthToken, kUser);
    // Every new target hangs at the heater cloud until the fixture ends.
    if (hold_control) cloud.HoldEndpoint(sim::HeaterEndpoint::kControl);

    fs::remove_all(dir);
    auto written = sim::WriteWorkDir(dir, defaults_dir,
                                     {{"mqtt_server_uri", broker_uri}, {"log_level", "info"}}, "bench-hub");
    if (!written.ok()) throw std::runtime_error(written.error().text());

    std::printf("BROKER_URI=%s\nCLOUD_URL=%s\nWORK_DIR=%s\nHUB_INFO=%s\nOAUTH_TOKEN=%s\nREADY\n",
                broker_uri.c_str(), cloud.Url().c_str(), dir.c_str(), sim::HubInfoPath(dir).c_str(), kOAuthToken);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub fixture: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
