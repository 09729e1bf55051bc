#pragma once
// The adapter's inbound side. The router owns one receive queue (capacity 5)
// registered with the transport as "ch1", subscribes the adapter's command
// topics and handles every message on its own thread, one at a time, in
// arrival order. Its dispatch table hands each message to a handler:
//   - "serv" "meter_elec", "thermostat", "sensor_temp": the device service
//     handlers (DeviceHandler);
//   - "serv" "adax": the hub's app protocol (AppCommands), login and logout
//     (SessionHandler), sync and the thing commands (ThingHandler);
//   - anything else is ignored.
//
//   auto router = adapter::NewFromQuibRouter(transport, lifecycle, config, client, processor, poller, env);
//   router->Start();   // subscribes and starts the receive thread
//
// A command that calls the heater cloud holds up later messages for as long
// as the call takes; messages wait in the queue meanwhile. Every failure is
// logged and ends only its command. Replies follow the reply rule
// (adapter/reply_rule.hpp).

#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>

#include "adapter/app_commands.hpp"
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

// The name under which the router's queue is registered with the transport.
inline constexpr char kRouterChannel[] = "ch1";
inline constexpr std::size_t kRouterQueueCapacity = 5;

// The adapter's command topics.
inline constexpr char kDeviceCommandTopic[] = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#";
inline constexpr char kAdapterCommandTopic[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";

class QUIBRouter {
 public:
  // Creates the queue and the handlers and registers the queue with the
  // transport as "ch1" (no filter). `env` is the hub's environment, read once
  // at start from the hub information file. Never fails.
  QUIBRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle, Service& config,
             cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller, hub::Environment env);
  // Stops the receive thread (after the message in hand) and joins it, and
  // unregisters the queue.
  ~QUIBRouter();

  QUIBRouter(const QUIBRouter&) = delete;
  QUIBRouter& operator=(const QUIBRouter&) = delete;

  // Subscribes the two command topics (a failure is logged and the router
  // goes on without it) and starts the receive thread. Returns at once.
  void Start();
  // Takes no more commands: unregisters the queue, lets the command in hand
  // finish, and joins the receive thread. Safe to call twice.
  void Stop();

  // Completes the manifest's "auth" section (SessionHandler::augmentAppAuth).
  void augmentAppAuth(manifest::Manifest& manifest) const { session_.augmentAppAuth(manifest); }

 private:
  void receive_loop(std::stop_token stop);
  void routeQuibMessage(const bus::Message& envelope);

  std::shared_ptr<bus::MessageCh> inbound_;
  bus::MqttTransport& transport_;
  ThingHandler things_;
  SessionHandler session_;
  AppCommands app_;
  DeviceHandler devices_;

  std::jthread receive_thread_;  // last: stopped and joined before the rest goes
};

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle,
                                              Service& config, cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env);

}  // namespace adapter
