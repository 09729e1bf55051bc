#include "adapter/run_sequence.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/discovery_resource.hpp"
#include "adapter/router.hpp"
#include "bus/discovery.hpp"
#include "bus/logger.hpp"
#include "bus/message.hpp"
#include "bus/system_check.hpp"
#include "cloud/client.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "cloud/urls.hpp"
#include "framework/hub_info.hpp"
#include "framework/lifecycle.hpp"
#include "framework/token_loader.hpp"

namespace adapter {

namespace {

constexpr char kResourceName[] = "adax";

std::string stack_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  return out;
}

// Clean-up actions of the crash handler, run in reverse order of registration.
class CleanUp {
 public:
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void Run() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// Logs the failure and its stack trace, runs the clean-up, and ends the
// process with status 1 so the service manager sees the crash.
[[noreturn]] void crashed(const std::string& what, CleanUp& clean_up) {
  logging::Error("<main> adax crashed with error: " + what);
  logging::Error(stack_trace());
  clean_up.Run();
  std::exit(1);
}

}  // namespace

std::string MakeClientID(const std::string& prefix) {
  std::string uuid = bus::NewUuid();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return prefix + "_" + uuid.substr(0, 5);
}

void Run(Service& config, const RunOptions& options) {
  CleanUp clean_up;

  // 1-2: the MQTT transport.
  std::string client_id = MakeClientID(config.GetMQTTClientIDPrefix());
  logging::Info(fmt::format("<main> using the [{}] client ID to connect to the MQTT broker", client_id));
  auto transport = bus::NewMqttTransport(config.GetMQTTServerURI(), client_id, config.GetMQTTUsername(),
                                         config.GetMQTTPassword(), true, 1, 1, options.transport);
  if (auto st = transport->Start(); !st) {
    logging::Fatal("<main> could not start the MQTT transport", {{"error", st.error()}});
  }
  clean_up.Add([&transport] { transport->Stop(); });

  // 3: the hub token, over a connection of its own.
  token::TokenLoaderConfig token_config;
  token_config.ResourceName = kResourceName;
  token_config.ServerURI = config.GetMQTTServerURI();
  token_config.Username = config.GetMQTTUsername();
  token_config.Password = config.GetMQTTPassword();
  token_config.ClientID = client_id;
  token_config.Attempts = options.token_attempts;
  token_config.RetryDelay = options.token_retry_delay;
  token_config.RequestTimeout = options.token_request_timeout;
  token_config.Transport = options.transport;
  auto hub_token = token::NewTokenLoader(std::move(token_config))->LoadToken();
  if (!hub_token) logging::Fatal("<main> could not get hub token", {{"error", hub_token.error()}});

  // 4: the hub information.
  auto info = hub::LoadInfo();
  if (!info) logging::Fatal("<main> could not load hub info", {{"error", info.error()}});

  // 5-6: the heater cloud client and the partner endpoints of the hub's environment.
  auto client = cloud::NewClient(*hub_token, config);
  cloud::SetPartnerURLs(info->Environment);

  // 7: discovery.
  auto discovery = bus::NewServiceDiscoveryResponder(*transport);
  discovery->RegisterResource(GetDiscoveryResource());
  discovery->Start();

  // 8-11: processor, lifecycle, poller and router.
  auto processor = cloud::NewProcessor(config, *transport);
  auto lifecycle = lifecycle::New();
  auto poller = cloud::NewPoller(config, *client, *processor, *lifecycle, options.poller_minute);
  clean_up.Add([&poller] { poller->Stop(); });
  auto router = NewFromQuibRouter(*transport, *lifecycle, config, *client, *processor, *poller, info->Environment);
  router->Start();

  // 12: the internet.
  if (auto st = bus::NewSystemCheck().WaitForInternet(options.internet_wait); !st) {
    logging::Error("<main> Internet is not available, the adapter might not work.");
  }

  // 13-14: the initial states from the stored user.
  lifecycle->SetConfigState("IN_PROGRESS");
  if (config.GetUserID() < 1) {
    logging::Info("<main> the adapter needs to be configured");
    lifecycle->SetConfigState("NOT_CONFIGURED");
    lifecycle->SetAuthState("NOT_AUTHENTICATED");
    lifecycle->SetConnectionState("DISCONNECTED");
    lifecycle->SetAppState("NOT_CONFIGURED");
  } else {
    logging::Info("<main> the adapter can be automatically configured");
    lifecycle->SetConfigState("CONFIGURED");
    lifecycle->SetAuthState("AUTHENTICATED");
    lifecycle->SetConnectionState("CONNECTED");
    lifecycle->SetAppState("RUNNING");
  }

  // 15-18: under the crash handler.
  try {
    lifecycle->WaitFor("main", "APP_STATE", "RUNNING");
    logging::Info("<main> initialising adapter state");
    poller->Start();
  } catch (const std::exception& e) {
    crashed(e.what(), clean_up);
  } catch (const logging::PanicError& e) {
    crashed(e.message, clean_up);
  } catch (...) {
    crashed("unknown failure", clean_up);
  }

  // 19: the adapter now lives on its other threads.
  if (options.park) {
    options.park();
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace adapter
