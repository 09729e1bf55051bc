#pragma once
// The adapter's inbound side. The router owns one receive queue (capacity 5)
// registered with the transport for the adapter's two command topics only
// ("ch1" for the app commands, "ch1-dev" for the device services), subscribes
// those topics and takes every message on its receive thread, in arrival
// order. Commands run on one of two lanes:
//   - reads of what the adapter holds (states, manifest, settings report,
//     inclusion report, the device report requests) and ignored messages are
//     answered on the receive thread at once;
//   - commands that call the heater cloud or change stored state (login,
//     logout, sync, new target, poll interval, log level, factory reset,
//     reconnect, uninstall, delete) go to the cloud worker, which runs them
//     one at a time in arrival order.
// The receive thread never waits for the cloud worker: when
// kCloudLaneCapacity commands already wait, the next one is dropped with an
// error line. Its dispatch table hands each message to a handler:
//   - "serv" "meter_elec", "thermostat", "sensor_temp": the device service
//     handlers (DeviceHandler);
//   - "serv" "adax": the hub's app protocol (AppCommands), login and logout
//     (SessionHandler), sync and the thing commands (ThingHandler);
//   - anything else is ignored.
// A new target the heater cloud refuses for the moment is tried again later
// on the cloud lane (DeviceHandler, TargetRetry), between other commands.
//
//   auto router = adapter::NewFromQuibRouter(transport, lifecycle, config, client, processor, poller, env);
//   router->Start();   // subscribes and starts the receive thread
//
// A command that calls the heater cloud holds up only the cloud-bound
// commands after it. Every failure is logged and ends only its command.
// Replies follow the reply rule (adapter/reply_rule.hpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "adapter/app_commands.hpp"
#include "adapter/cloud_worker.hpp"
#include "adapter/config_service.hpp"
#include "adapter/device_handler.hpp"
#include "adapter/reply_rule.hpp"
#include "adapter/session_handler.hpp"
#include "adapter/thing_handler.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "cloud/client.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "framework/hub_info.hpp"
#include "framework/lifecycle.hpp"
#include "framework/manifest.hpp"

namespace adapter {

// The names under which the router's queue is registered with the
// transport: one channel per command topic, each filtered to its topic, so
// that the router never holds up what others consume (discovery, replies).
inline constexpr char kRouterChannel[] = "ch1";
inline constexpr char kRouterDeviceChannel[] = "ch1-dev";
inline constexpr std::size_t kRouterQueueCapacity = 5;
// Cloud-bound commands that may wait for the cloud worker.
inline constexpr std::size_t kCloudLaneCapacity = 32;

// The adapter's command topics.
inline constexpr char kDeviceCommandTopic[] = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#";
inline constexpr char kAdapterCommandTopic[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";

class QUIBRouter {
 public:
  // Creates the queue, the handlers and the cloud worker and registers the
  // queue with the transport for the two command topics. `env` is the hub's environment, read once
  // at start from the hub information file. Never fails.
  QUIBRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle, Service& config,
             cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller, hub::Environment env,
             TargetRetry retry = {});
  // Stop.
  ~QUIBRouter();

  QUIBRouter(const QUIBRouter&) = delete;
  QUIBRouter& operator=(const QUIBRouter&) = delete;

  // Subscribes the two command topics (a failure is logged and the router
  // goes on without it) and starts the receive thread. Returns at once.
  void Start();
  // Takes no more commands: unregisters the queue, joins the receive thread,
  // then the cloud worker after the command in hand (whose cloud calls the
  // caller has cancelled); cloud commands still queued are dropped with one
  // log line. Safe to call twice.
  void Stop();

  // Runs `task` on the cloud lane after every command queued so far; it is
  // never dropped for a full lane. False once the router has stopped.
  bool RunOnCloudLane(std::function<void()> task) { return cloud_.Post(std::move(task)); }
  // The cloud lane itself, for work that must wait its turn among the
  // cloud-bound commands (a delayed task, for instance).
  CloudWorker& CloudLane() { return cloud_; }

  // Completes the manifest's "auth" section (SessionHandler::augmentAppAuth).
  void augmentAppAuth(manifest::Manifest& manifest) const { session_.augmentAppAuth(manifest); }

 private:
  void receive_loop(std::stop_token stop);
  void routeQuibMessage(const bus::Message& envelope);
  // Runs one command; whatever it throws ends only that command.
  void handle(const bus::Message& envelope);

  std::shared_ptr<bus::MessageCh> inbound_;
  bus::MqttTransport& transport_;
  ThingHandler things_;
  SessionHandler session_;
  AppCommands app_;
  DeviceHandler devices_;

  CloudWorker cloud_;            // stopped after the receive thread, before the handlers go
  std::jthread receive_thread_;  // last: stopped and joined before the rest goes
};

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle,
                                              Service& config, cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env, TargetRetry retry = {});

}  // namespace adapter
