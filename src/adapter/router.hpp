#pragma once
// The adapter's inbound side. The router owns one receive queue (capacity 5)
// registered with the transport as "ch1", subscribes the adapter's command
// topics and handles every message on its own thread, one at a time, in
// arrival order:
//   - "serv" "meter_elec", "thermostat", "sensor_temp": the device service
//     handlers (report requests from the stored state, new targets to the
//     heater cloud);
//   - "serv" "adax": the hub's app protocol (states, manifest, settings, log
//     level, factory reset, reconnect, uninstall), login and logout, sync and
//     the thing commands;
//   - anything else is ignored.
//
//   auto router = adapter::NewFromQuibRouter(transport, lifecycle, config, client, processor, poller, env);
//   router->Start();   // subscribes and starts the receive thread
//
// A command that calls the heater cloud holds up later messages for as long
// as the call takes; messages wait in the queue meanwhile. Every failure is
// logged and ends only its command.
//
// Replies go to the request's "resp_to" topic and, when that fails (no
// "resp_to"), to the adapter's event topic pt:j1/mt:evt/rt:ad/rn:adax/ad:1,
// which also carries every inclusion and exclusion report.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "adapter/auth_records.hpp"
#include "adapter/config_service.hpp"
#include "adapter/network_service.hpp"
#include "bus/address.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "cloud/client.hpp"
#include "cloud/model.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "cloud/reports.hpp"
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

// The adapter's event topic: message type "evt", resource "ad" "adax" "1".
bus::Address AdapterEventAddress();

// Paths of the addresses the manifest gives the hub's app UI for the login.
inline constexpr std::string_view kAuthCodePath = "/api/edge/proxy/custom/auth-code";
inline constexpr std::string_view kOAuthCallbackPath = "/playground_oauth_callback";
inline constexpr std::string_view kLoginPagePath = "/sheater-client-api/remote_api_login.jsp";

// The OAuth client of the production hubs and of every other environment.
inline constexpr std::string_view kClientIDProd = "velmora-api";
inline constexpr std::string_view kClientIDTest = "velmora-api-test";

// Static web base URL of the OAuth callback page for the hub's environment:
// beta exactly when the environment is "beta", production otherwise.
std::string StaticWebBaseURL(std::string_view environment);

class QUIBRouter {
 public:
  // Creates the queue and registers it with the transport as "ch1" (no
  // filter). `env` is the hub's environment, read once at start from the hub
  // information file. Never fails.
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

  // The hub's environment the router selects endpoints with.
  const hub::Environment& Env() const { return env_; }

  // Completes the manifest's "auth" section: the authorisation endpoint, the
  // redirect address, the client ID and the login page address with a fresh
  // code grant state.
  void augmentAppAuth(manifest::Manifest& manifest) const;

 private:
  void receive_loop(std::stop_token stop);
  void routeQuibMessage(const bus::Message& envelope);

  // Reply rule: RespondToRequest, and only if that fails, the fallback
  // address. Returns the fallback publish's error.
  bus::Status reply(const bus::QuibMessage& request, bus::QuibMessage& response, bus::Address fallback);
  // A reply of the router: type, service "adax", kind "object", the value,
  // "corid" the request's "uid".
  static bus::QuibMessage object_reply(std::string type, bus::ObjectValue value, const bus::QuibMessage& request);
  void reply_or_log(const bus::QuibMessage& request, bus::QuibMessage& response, std::string_view failure_text);

  // App commands.
  void handle_get_state(const bus::Message& envelope);
  void handle_get_manifest(const bus::Message& envelope);
  void sendAppManifestReport(manifest::Manifest& manifest, const bus::Address& fallback,
                             const bus::Message& envelope);
  void handle_extended_set(const bus::Message& envelope);
  void handle_get_extended_report(const bus::Message& envelope);
  void handle_set_log_level(const bus::Message& envelope);
  void handle_factory_reset(const bus::Message& envelope);
  void handle_reconnect(const bus::Message& envelope);
  void handle_uninstall(const bus::Message& envelope);

  // Login and logout.
  void handle_login(const bus::Message& envelope);
  void handle_logout(const bus::Message& envelope);
  void sendAuthReport(const AuthenticationReport& report, const bus::Address& fallback,
                      const bus::Message& envelope);
  void set_states(const char* config, const char* auth, const char* connection, const char* app);

  // Things.
  void handle_sync(const bus::Message& envelope);
  void handle_get_inclusion_report(const bus::Message& envelope);
  void handle_thing_delete(const bus::Message& envelope);
  bus::Status publish_inclusion_report(std::string_view device, std::string_view name);
  bus::Status publish_exclusion_report(std::string_view device, const bus::QuibMessage& request);
  // Exclusion reports for every stored device of `configuration`.
  void exclude_devices(const cloud::ConfigurationResponse& configuration, const bus::QuibMessage& request);
  // Inclusion reports for every device of a fetched configuration; false
  // (after logging) when a publish failed.
  bool include_devices(const cloud::ConfigurationResponse& configuration);

  // Device services.
  void handleMeterElecMessage(const std::string& device, const bus::Message& envelope);
  void handleSensorTempMessage(const std::string& device, const bus::Message& envelope);
  void handleThermostatMessage(const std::string& device, const bus::Message& envelope);
  void handleSetpointSet(const std::string& device, const bus::Message& envelope);
  void handleSetpointGet(const std::string& device, const bus::Message& envelope);
  bus::Status setTemperature(std::int32_t home, std::int32_t room, double celsius);
  bus::Status sendSetpointReport(const std::string& device, double celsius, const bus::QuibMessage* request);
  // The stored device; logs the not-found line when it is not there.
  bool lookup(const std::string& device, cloud::DeviceLookup& found) const;

  std::shared_ptr<bus::MessageCh> inbound_;
  bus::MqttTransport& transport_;
  lifecycle::Lifecycle& lifecycle_;
  Service& config_;
  cloud::Client& client_;
  cloud::Processor& processor_;
  cloud::Poller& poller_;
  hub::Environment env_;
  NetworkService network_;

  std::jthread receive_thread_;  // last: stopped and joined before the rest goes
};

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle,
                                              Service& config, cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env);

}  // namespace adapter
