#include "adapter/run_sequence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/discovery_resource.hpp"
#include "adapter/router.hpp"
#include "bus/discovery.hpp"
#include "bus/guarded_thread.hpp"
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

// The adapter's own connection: a clean session, and QoS 1 both ways.
constexpr bool kCleanSession = true;
constexpr std::uint8_t kSubscribeQos = 1;
constexpr std::uint8_t kPublishQos = 1;

// How long the start waits for the internet before it goes on regardless.
constexpr std::chrono::seconds kInternetWait{60};

// Blocks until `stop` is requested; for ever with a token that cannot stop.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;  // only woken by the stop request
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

std::string MakeClientID(const std::string& prefix) {
  std::string uuid = bus::NewUuid();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return prefix + "_" + uuid.substr(0, 5);
}

void Run(Service& config, const RunOptions& options, std::stop_token stop) {
  // The adapter's connection to the broker, under a client ID made fresh for
  // this run. Fatal when it cannot start.
  std::string client_id = MakeClientID(config.GetMQTTClientIDPrefix());
  logging::Info(fmt::format("<main> using the [{}] client ID to connect to the MQTT broker", client_id));
  auto transport = bus::NewMqttTransport(config.GetMQTTServerURI(), client_id, config.GetMQTTUsername(),
                                         config.GetMQTTPassword(), kCleanSession, kSubscribeQos, kPublishQos,
                                         options.transport);
  if (auto st = transport->Start(stop); !st) {
    if (stop.stop_requested()) {
      logging::Info("<main> stopped while connecting to the MQTT broker");
      transport->Stop();
      return;
    }
    logging::Fatal("<main> could not start the MQTT transport", {{"error", st.error()}});
  }

  // The hub token, asked of the cloud bridge over a connection of its own.
  // Fatal when every attempt fails.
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
  auto hub_token = token::NewTokenLoader(std::move(token_config))->LoadToken(stop);
  if (!hub_token) {
    if (stop.stop_requested()) {
      logging::Info("<main> stopped while getting the hub token");
      transport->Stop();
      return;
    }
    logging::Fatal("<main> could not get hub token", {{"error", hub_token.error()}});
  }

  // The hub information, read once: its environment chooses the partner
  // endpoints and goes to the router.
  auto info = hub::LoadInfo();
  if (!info) logging::Fatal("<main> could not load hub info", {{"error", info.error()}});

  // The heater cloud client and the partner endpoints of the hub's
  // environment. A stop abandons the cloud calls in flight at once, whichever
  // thread waits on them.
  auto client = cloud::NewClient(*hub_token, config);
  cloud::SetPartnerURLs(info->Environment);
  cloud::Client& cloud_client = *client;
  std::optional<std::stop_callback<std::function<void()>>> cancel_cloud_calls;
  cancel_cloud_calls.emplace(stop, [&cloud_client] { cloud_client.Cancel(); });

  // The discovery responder announces the adapter to the hub.
  auto discovery = bus::NewServiceDiscoveryResponder(*transport);
  discovery->RegisterResource(GetDiscoveryResource());
  discovery->Start();

  // The components that act on the heaters: the processor reports what
  // changed, the lifecycle holds the four states, the poller ticks and the
  // router takes the bus commands from here on.
  auto processor = cloud::NewProcessor(config, *transport);
  auto lifecycle = lifecycle::New();
  auto poller = cloud::NewPoller(config, *client, *processor, *lifecycle);
  // What the crash path stops, from whichever thread it is taken.
  bus::SetCrashCleanUp([&poller, &transport] {
    poller->Stop();
    transport->Stop();
  });
  auto router = NewFromQuibRouter(*transport, *lifecycle, config, *client, *processor, *poller, info->Environment);
  router->Start();

  // The internet: without it the adapter still starts, with an error line.
  if (auto st = bus::NewSystemCheck().WaitForInternet(kInternetWait, stop); !st && !stop.stop_requested()) {
    logging::Error("<main> Internet is not available, the adapter might not work.");
  }

  if (!stop.stop_requested()) {
    // The initial states: a stored user means the adapter runs at once,
    // none means it waits for a login.
    lifecycle->SetConfigState(lifecycle::kConfigInProgress);
    const bool stored_user = config.GetUserID() >= 1;
    if (!stored_user) {
      logging::Info("<main> the adapter needs to be configured");
      lifecycle->SetStates({{lifecycle::kStateTypeConfig, lifecycle::kConfigNotConfigured},
                            {lifecycle::kStateTypeAuth, lifecycle::kAuthNotAuthenticated},
                            {lifecycle::kStateTypeConnection, lifecycle::kConnDisconnected},
                            {lifecycle::kStateTypeApp, lifecycle::kAppNotConfigured}});
    } else {
      logging::Info("<main> the adapter can be automatically configured");
      lifecycle->SetStates({{lifecycle::kStateTypeConfig, lifecycle::kConfigConfigured},
                            {lifecycle::kStateTypeAuth, lifecycle::kAuthAuthenticated},
                            {lifecycle::kStateTypeConnection, lifecycle::kConnConnected},
                            {lifecycle::kStateTypeApp, lifecycle::kAppRunning}});
    }

    // Once the app runs (now, or after a login), the adapter's state is set
    // up. With a stored user the poller starts here; otherwise the login that
    // made the app run starts it itself after its first report of every
    // value, and a start from here would poll a second time beside it. A
    // failure here takes the crash path.
    try {
      if (lifecycle->WaitFor("main", lifecycle::kStateTypeApp, lifecycle::kAppRunning, stop)) {
        logging::Info("<main> initialising adapter state");
        if (stored_user) poller->Start();
      }
    } catch (...) {
      bus::Crash(bus::CurrentFailureText());
    }
  }

  // The adapter lives on its other threads until it is told to stop.
  wait_for_stop(stop);

  // The orderly stop. Cloud calls in flight were cancelled by the stop
  // request; the command in hand ends with them, and nothing new is taken.
  logging::Info("<main> stopping");
  // The cancellation runs on the thread that asked for the stop and may still
  // be running: destroying its callback waits for it, before the client goes.
  cancel_cloud_calls.reset();
  router->Stop();
  poller->Stop();
  bus::SetCrashCleanUp(nullptr);
  router.reset();
  poller.reset();     // joins the ticking threads once their poll is over
  discovery.reset();  // unregisters its handler; an answer in progress ends first
  client.reset();
  transport->Stop();  // disconnects from the broker and joins the delivery thread
}

}  // namespace adapter
