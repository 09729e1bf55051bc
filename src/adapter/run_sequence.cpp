#include "adapter/run_sequence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>

#include "adapter/discovery_resource.hpp"
#include "adapter/router.hpp"
#include "adapter/session_handler.hpp"
#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "base/stop_wait.hpp"
#include "bus/discovery.hpp"
#include "bus/message.hpp"
#include "bus/system_check.hpp"
#include "cloud/client.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "cloud/reports.hpp"
#include "cloud/urls.hpp"
#include "cloud/walk.hpp"
#include "framework/hub_info.hpp"
#include "framework/lifecycle.hpp"
#include "framework/token_loader.hpp"

namespace adapter {

namespace {

// The adapter's own connection: a clean session, and QoS 1 both ways.
constexpr bool kCleanSession = true;
constexpr std::uint8_t kSubscribeQos = 1;
constexpr std::uint8_t kPublishQos = 1;

// How long a minute of the poller lasts. A real minute, except in a soak
// build (the CMake setting ADAX_TEST_MINUTE_MS, never set for a hub), where
// the poll retry and the heater cloud's call time-out shrink by as much (the
// time-out to no less than 2 s), so the polls of a day pass in minutes.
#ifdef ADAX_TEST_MINUTE_MS
constexpr std::chrono::milliseconds kPollMinute{ADAX_TEST_MINUTE_MS};
constexpr bool kSoakBuild = true;
#else
constexpr std::chrono::milliseconds kPollMinute = std::chrono::minutes(1);
constexpr bool kSoakBuild = false;
#endif
static_assert(kPollMinute.count() > 0 && kPollMinute <= std::chrono::minutes(1));

std::chrono::milliseconds scaled(std::chrono::milliseconds real) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(real.count()) * kPollMinute.count() /
                                   std::chrono::milliseconds(std::chrono::minutes(1)).count());
}

// The crash clean-up for as long as it lives: set when made, removed when it
// goes.
class CrashCleanUp {
 public:
  explicit CrashCleanUp(std::function<void()> clean_up) { base::SetCrashCleanUp(std::move(clean_up)); }
  ~CrashCleanUp() { base::SetCrashCleanUp(nullptr); }
  CrashCleanUp(const CrashCleanUp&) = delete;
  CrashCleanUp& operator=(const CrashCleanUp&) = delete;
};

// The service manager's watch over the delivery thread and the cloud lane,
// for as long as it lives: it goes before the router and the transport it
// posts to.
class ServiceWatch {
 public:
  ServiceWatch(ServiceNotifier& notifier, ServiceNotifier::Watched watched) : notifier_(notifier) {
    notifier_.Watch(std::move(watched));
  }
  ~ServiceWatch() { notifier_.Unwatch(); }
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

 private:
  ServiceNotifier& notifier_;
};

// What the adapter does once it has set its initial states: polls the stored
// user's heaters, or waits for a login.
std::string describe_activity(const Service& config) {
  if (config.GetUserID() < 1) return "waiting for a login";
  std::size_t heaters = 0;
  cloud::ForEachDevice(config.GetAdaxConfiguration(), [&](const auto&, const auto&, const auto&) {
    ++heaters;
    return true;
  });
  return fmt::format("polling {} heater{}", heaters, heaters == 1 ? "" : "s");
}

// Everything the run sequence wires, in the order it is made. The members go
// in reverse order: each after everything that refers to it, and the crash
// clean-up before the poller and the transport it stops. The transport's
// destructor disconnects from the broker and joins the delivery threads.
struct Wiring {
  std::unique_ptr<bus::MqttTransport> transport;  // disconnects and joins the delivery thread
  std::unique_ptr<cloud::Client> client;
  // A stop abandons the cloud calls in flight at once, whichever thread
  // waits on them. The cancellation runs on the thread that asked for the
  // stop: destroying the callback waits for it, before the client goes.
  std::optional<std::stop_callback<std::function<void()>>> cancel_cloud_calls;
  // Unregisters its handler; an answer in progress ends first.
  std::unique_ptr<bus::ServiceDiscoveryResponder> discovery;
  std::unique_ptr<cloud::Processor> processor;
  std::unique_ptr<lifecycle::Lifecycle> lifecycle;
  std::unique_ptr<cloud::Poller> poller;  // joins the ticking threads once their poll is over
  std::optional<CrashCleanUp> crash_clean_up;
  std::unique_ptr<QUIBRouter> router;
  // Once the router exists, a stop first closes its cloud lane (no queued
  // command starts with its calls cancelled under it), then cancels the calls
  // in flight; it replaces cancel_cloud_calls. Goes before the router.
  std::optional<std::stop_callback<std::function<void()>>> close_lane_and_cancel;
  bool stored_user = false;  // a user was stored when the initial states were set
  // Set once the internet wait is over (the initial states are set before
  // it): from then on the watch's rounds keep the status current.
  std::atomic<bool> states_set{false};
  std::optional<ServiceWatch> watch;  // last: it posts to the router and the transport
};

// Connects to the broker, gets the hub token and wires the components
// together into `w`. False when a stop came first; fatal failures end the
// process.
bool wire(Service& config, const RunOptions& options, const std::stop_token& stop, ServiceNotifier* notifier,
          Wiring& w) {
  // The adapter's connection to the broker, under a client ID made fresh for
  // this run. Fatal when it cannot start.
  std::string client_id = MakeClientID(config.GetMQTTClientIDPrefix());
  base::logging::Info(fmt::format("<main> using the [{}] client ID to connect to the MQTT broker", client_id));
  w.transport = bus::NewMqttTransport(config.GetMQTTServerURI(), client_id, config.GetMQTTUsername(),
                                      config.GetMQTTPassword(), kCleanSession, kSubscribeQos, kPublishQos,
                                      options.transport);
  if (notifier) notifier->Status("waiting for the broker");
  if (auto st = w.transport->Start(stop); !st) {
    if (stop.stop_requested()) {
      base::logging::Info("<main> stopped while connecting to the MQTT broker");
      return false;
    }
    base::logging::Fatal("<main> could not start the MQTT transport", {{"error", st.error()}});
  }

  // The hub token, asked of the cloud bridge over a connection of its own.
  // Fatal when every attempt fails.
  token::TokenLoaderConfig token_config;
  token_config.ResourceName = cloud::kAdapterName;
  token_config.ServerURI = config.GetMQTTServerURI();
  token_config.Username = config.GetMQTTUsername();
  token_config.Password = config.GetMQTTPassword();
  token_config.ClientID = client_id;
  token_config.Attempts = options.token_attempts;
  token_config.RetryDelay = options.token_retry_delay;
  token_config.RequestTimeout = options.token_request_timeout;
  token_config.Transport = options.transport;
  // A hub token the partner proxy refuses later is asked for again with the
  // same request, on a connection of its own made for it, paced by the
  // client: one connection attempt and one request, on the thread of the
  // refused call (the cloud lane or the poller), and no retry delay after it.
  token::TokenLoaderConfig renew_config = token_config;
  renew_config.Attempts = 1;
  renew_config.PauseAfterLastAttempt = false;
  renew_config.Transport.start_fail_retry_count = 2;
  std::shared_ptr<const token::TokenLoader> renew_loader = token::NewTokenLoader(std::move(renew_config));
  if (notifier) notifier->Status("waiting for the hub token");
  auto hub_token = token::NewTokenLoader(std::move(token_config))->LoadToken(stop);
  if (!hub_token) {
    if (stop.stop_requested()) {
      base::logging::Info("<main> stopped while getting the hub token");
      return false;
    }
    base::logging::Fatal("<main> could not get hub token", {{"error", hub_token.error()}});
  }

  // The hub information, read once: its environment chooses the partner
  // endpoints and goes to the router.
  auto info = hub::LoadInfo();
  if (!info) base::logging::Fatal("<main> could not load hub info", {{"error", info.error()}});

  // The heater cloud client and the partner endpoints of the hub's
  // environment.
  auto renew = [renew_loader](std::stop_token cancel) { return renew_loader->LoadToken(cancel); };
  if constexpr (kSoakBuild) {
    base::logging::Warn(fmt::format("<main> soak build: a minute of the poller lasts {} ms", kPollMinute.count()));
    cloud::Client::Options client_options;
    client_options.token_fetch = renew;
    w.client = std::make_unique<cloud::Client>(
        *hub_token,
        std::max<std::chrono::milliseconds>(scaled(cloud::Client::kDefaultTimeout), std::chrono::seconds(2)),
        cloud::UsersURL(), std::move(client_options));
  } else {
    w.client = cloud::NewClient(*hub_token, renew);
  }
  cloud::SetPartnerURLs(info->Environment);
  cloud::Client& cloud_client = *w.client;
  w.cancel_cloud_calls.emplace(stop, [&cloud_client] { cloud_client.Cancel(); });

  // The discovery responder announces the adapter to the hub.
  w.discovery = bus::NewServiceDiscoveryResponder(*w.transport);
  w.discovery->RegisterResource(GetDiscoveryResource());
  w.discovery->Start();

  // The components that act on the heaters: the processor reports what
  // changed, the lifecycle holds the four states, the poller ticks and the
  // router takes the bus commands from here on.
  w.processor = cloud::NewProcessor(config, *w.transport);
  w.lifecycle = lifecycle::New();
  // Every snapshot of the app states carries the heater cloud link's error.
  w.client->Health().ReportTo(w.lifecycle.get());
  w.poller = cloud::NewPoller(config, *w.client, *w.processor, *w.lifecycle, kPollMinute,
                              kSoakBuild ? scaled(options.poll_retry) : options.poll_retry);
  // What the crash path stops, from whichever thread it is taken: the
  // objects themselves, which outlive the clean-up.
  w.crash_clean_up.emplace([poller = w.poller.get(), transport = w.transport.get()] {
    try {
      poller->Stop();
      transport->Stop();
    } catch (...) {
      base::logging::Error("<main> crash clean-up failed", {{"error", base::CurrentFailureText()}});
    }
  });
  w.router = NewFromQuibRouter(*w.transport, *w.transport, *w.lifecycle, config, *w.client, *w.processor,
                               *w.poller, info->Environment);
  // A stop requested between the two callbacks runs the new one at once.
  w.cancel_cloud_calls.reset();
  w.close_lane_and_cancel.emplace(stop, [router = w.router.get(), &cloud_client] {
    router->CloseCloudLane();
    cloud_client.Cancel();
  });

  // The initial states, before the first command is taken: a stored user
  // means the adapter runs at once, none means it waits for a login. They
  // hold while the internet check waits, so the hub sees the stored login
  // from the start, and no command is overwritten by them. Their line comes
  // once the router takes commands.
  w.lifecycle->SetConfigState(lifecycle::kConfigInProgress);
  w.stored_user = config.GetUserID() >= 1;
  SetStatesOfStoredLogin(*w.lifecycle, config.GetUserID());
  w.router->Start();
  base::logging::Info(w.stored_user ? "<main> the adapter can be automatically configured"
                              : "<main> the adapter needs to be configured");

  // Ready once the command subscriptions are confirmed: at once as a rule;
  // when the broker did not answer them, once a reconnection made them. From
  // here until the stop, the service manager's watchdog hears from the
  // adapter only while the delivery thread and the cloud lane run what is
  // posted to them.
  if (notifier) {
    bus::MqttTransport& transport = *w.transport;
    QUIBRouter& router = *w.router;
    ServiceNotifier::Watched watched;
    watched.lanes = {
        [&transport](std::function<void()> marker) { return transport.PostToDeliveryThread(std::move(marker)); },
        [&router](std::function<void()> marker) { return router.RunOnCloudLane(std::move(marker)); }};
    watched.status = [&config, &w]() -> std::string {
      return w.states_set.load() ? describe_activity(config) : std::string();
    };
    watched.ready = [&transport] {
      const auto subscribed = transport.Subscriptions();
      return subscribed.count(kAdapterCommandTopic) > 0 && subscribed.count(kDeviceCommandTopic) > 0;
    };
    w.watch.emplace(*notifier, std::move(watched));
  }
  return true;
}

// Waits for the internet, starts the poller once the app runs, and then
// until the stop.
void wait(Service& config, const RunOptions& options, Wiring& w, const std::stop_token& stop,
          ServiceNotifier* notifier) {
  // The internet: without it the adapter still starts, with an error line.
  // Polls start once it is there, or once the wait gave up.
  if (notifier) notifier->Status("waiting for the internet");
  const bus::SystemCheck& check = options.internet_check;
  const bool online = check.WaitForInternet(options.internet_wait, stop).ok();
  if (!online && !stop.stop_requested()) {
    base::logging::Error("<main> Internet is not available, the adapter might not work.");
  }

  if (!stop.stop_requested()) {
    w.states_set = true;
    if (notifier) notifier->Status(describe_activity(config));

    // Once the app runs (now, or after a login), the adapter's state is set
    // up. With a stored user the poller starts here; otherwise the login that
    // made the app run starts it itself after its first report of every
    // value, and a start from here would poll a second time beside it. A
    // failure here takes the crash path.
    try {
      if (w.lifecycle->WaitFor("main", lifecycle::kStateTypeApp, lifecycle::kAppRunning, stop)) {
        base::logging::Info("<main> initialising adapter state");
        if (w.stored_user) w.poller->Start();
        if (notifier) notifier->Status(describe_activity(config));
      }
    } catch (...) {
      base::Crash(base::CurrentFailureText());
    }
  }

  // The internet was not there in time: the check goes on watching (a wait
  // that only a stop ends otherwise), and a network that comes up makes a
  // poll that could not reach the heater cloud come at once rather than at
  // its retry.
  if (!online && !stop.stop_requested() && check.WaitForInternet(std::chrono::milliseconds(0), stop).ok()) {
    base::logging::Info("<main> the internet is available");
    w.poller->NetworkAppeared();
  }

  // The adapter lives on its other threads until it is told to stop.
  base::WaitForStop(stop);
}

// The orderly stop. The stop request closed the cloud lane (its queued
// commands are dropped) and cancelled the cloud calls in flight; the command
// in hand ends with them, and nothing new is taken. Then every
// component goes, in the reverse order of the wiring.
void tear_down(std::unique_ptr<Wiring> w, ServiceNotifier* notifier) {
  base::logging::Info("<main> stopping");
  if (notifier) notifier->Stopping();
  w->watch.reset();
  // The stop's own callbacks may not have run yet: this thread can wake from
  // the stop before the thread that requested it gets to them, and a
  // callback removed before it ran never runs. So the lane is closed and the
  // call in flight cancelled here too, before the router waits for its lane.
  w->router->CloseCloudLane();
  w->client->Cancel();
  w->close_lane_and_cancel.reset();
  w->cancel_cloud_calls.reset();
  w->router->Stop();
  w->poller->Stop();
  // The lifecycle goes before the client: no error is set in it after this.
  w->client->Health().ReportTo(nullptr);
  w.reset();  // every component, in the reverse order of the wiring
}

}  // namespace

std::string MakeClientID(const std::string& prefix) {
  std::string uuid = bus::NewUuid();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return prefix + "_" + uuid.substr(0, 5);
}

void InstallCrashPath() {
  base::SetCrashReport([](std::string_view what) {
    base::logging::Error(fmt::format("<main> {} crashed with error: {}", cloud::kAdapterName, what));
  });
  base::InstallCrashHandler();
}

void Run(Service& config, const RunOptions& options, std::stop_token stop, ServiceNotifier* notifier) {
  auto wiring = std::make_unique<Wiring>();
  // A stop during the start leaves what was wired to go in reverse order.
  if (!wire(config, options, stop, notifier, *wiring)) {
    if (notifier) notifier->Stopping();
    return;
  }
  wait(config, options, *wiring, stop, notifier);
  tear_down(std::move(wiring), notifier);
}

}  // namespace adapter
