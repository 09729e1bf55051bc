#pragma once
// The adapter's inbound side. The router registers one handler with the
// transport for the adapter's two command topics only ("ch1" for the app
// commands, "ch1-dev" for the device services) and subscribes those topics;
// the transport's delivery thread calls it with every command, in arrival
// order. Commands run on one of two lanes:
//   - reads of what the adapter holds (states, manifest, settings report,
//     inclusion report, the device report requests) and ignored messages are
//     answered on the delivery thread at once;
//   - commands that call the heater cloud or change stored state (login,
//     logout, sync, new target, poll interval, log level, factory reset,
//     reconnect, uninstall, delete) go to the cloud worker, which runs them
//     one at a time in arrival order.
// The delivery thread never waits for the cloud worker: when
// kCloudLaneCapacity commands already wait, the next one is dropped with an
// error line. One table (kCommands, router.cpp) names every command the
// router takes: its service, its type, its lane and its handler; a message
// it does not list is ignored without a line. The handlers:
//   - "serv" "meter_elec", "thermostat", "sensor_temp": the device service
//     handlers (DeviceHandler);
//   - "serv" "adax": the hub's app protocol (AppCommands), login and logout
//     (SessionHandler), sync and the thing commands (ThingHandler).
// A new target the heater cloud refuses for the moment is tried again later
// on the cloud lane (DeviceHandler, TargetRetry), between other commands.
//
//   auto router = adapter::NewFromQuibRouter(transport, lifecycle, config, client, processor, poller, env);
//   router->Start();   // subscribes and registers the handler
//
// A command that calls the heater cloud holds up only the cloud-bound
// commands after it. Every failure is logged and ends only its command.
// Replies follow the reply rule (adapter/reply_rule.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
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

// The names under which the router's handler is registered with the
// transport: one per command topic, each filtered to its topic, so that the
// router sees nothing that others consume (discovery, replies).
inline constexpr char kRouterChannel[] = "ch1";
inline constexpr char kRouterDeviceChannel[] = "ch1-dev";
// Cloud-bound commands that may wait for the cloud worker.
inline constexpr std::size_t kCloudLaneCapacity = 32;

// The adapter's command topics.
inline constexpr char kDeviceCommandTopic[] = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#";
inline constexpr char kAdapterCommandTopic[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";

class QUIBRouter {
 public:
  // Creates the command handlers and the cloud worker. `env` is the hub's
  // environment, read once at start from the hub information file. Never
  // fails.
  QUIBRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle, Service& config,
             cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller, hub::Environment env,
             TargetRetry retry = {});
  // Stop.
  ~QUIBRouter();

  QUIBRouter(const QUIBRouter&) = delete;
  QUIBRouter& operator=(const QUIBRouter&) = delete;

  // Registers the handler for the two command topics and subscribes them (a
  // failure is logged and the router goes on without it). Returns at once.
  void Start();
  // Takes no more commands: unregisters the handler (a read in progress
  // ends first), then joins the cloud worker after the command in hand
  // (whose cloud calls the caller has cancelled); cloud commands still
  // queued are dropped with one log line. Safe to call twice.
  void Stop();
  // The first step of a stop, before the cloud calls in flight are
  // cancelled: the cloud lane starts nothing after the command in hand and
  // drops the queued ones (Stop's line counts them). Never waits; safe from
  // any thread, a stop callback included.
  void CloseCloudLane() { cloud_.Close(); }

  // Runs `task` on the cloud lane after every command queued so far; it is
  // never dropped for a full lane. False once the router has stopped.
  bool RunOnCloudLane(std::function<void()> task) { return cloud_.Post(std::move(task)); }
  // The cloud lane itself, for work that must wait its turn among the
  // cloud-bound commands (a delayed task, for instance).
  CloudWorker& CloudLane() { return cloud_; }

  // Completes the manifest's "auth" section (SessionHandler::augmentAppAuth).
  void augmentAppAuth(manifest::Manifest& manifest) const { session_.augmentAppAuth(manifest); }

 private:
  enum class Lane : std::uint8_t {
    kRead,   // answered at once on the delivery thread
    kCloud,  // on the cloud lane, in arrival order
  };
  // One command the router takes.
  struct Command {
    std::string_view service;
    std::string_view type;
    Lane lane;
    void (*run)(QUIBRouter&, const bus::Message&);
  };
  // Every command the router takes (router.cpp); nothing else is dispatched.
  static const Command kCommands[];
  static const Command* find(const bus::QuibMessage& msg);

  // On the delivery thread: answers a read, hands a cloud-bound command over.
  void take(const std::shared_ptr<bus::Message>& message);
  // Runs one command; whatever it throws ends only that command.
  void routeQuibMessage(const Command& command, const bus::Message& envelope);

  bus::MqttTransport& transport_;
  ThingHandler things_;
  SessionHandler session_;
  AppCommands app_;
  DeviceHandler devices_;

  // The router's one thread: the cloud-bound commands run on it. Stopped
  // after the handler is unregistered, before the command handlers go.
  CloudWorker cloud_;
  bool started_ = false;
};

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle,
                                              Service& config, cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env, TargetRetry retry = {});

}  // namespace adapter
