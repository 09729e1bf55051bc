#include "adapter/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "adapter/router_records.hpp"
#include "bus/logger.hpp"
#include "cloud/minutes.hpp"
#include "cloud/walk.hpp"

namespace adapter {

namespace {

constexpr char kServiceAdax[] = "adax";


}  // namespace

bus::Address AdapterEventAddress() {
  bus::Address a;
  a.MsgType = "evt";
  a.ResourceType = "ad";
  a.ResourceName = std::string(kAdapterResourceName);
  a.ResourceAddress = "1";
  return a;
}

QUIBRouter::QUIBRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle, Service& config,
                       cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
                       hub::Environment env)
    : inbound_(std::make_shared<bus::MessageCh>(kRouterQueueCapacity)),
      transport_(transport),
      lifecycle_(lifecycle),
      config_(config),
      client_(client),
      processor_(processor),
      poller_(poller),
      env_(std::move(env)) {
  transport_.RegisterChannel(kRouterChannel, inbound_);
}

QUIBRouter::~QUIBRouter() {
  transport_.UnregisterChannel(kRouterChannel);
  inbound_->Close();
  if (receive_thread_.joinable()) {
    receive_thread_.request_stop();
    receive_thread_.join();
  }
}

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle,
                                              Service& config, cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env) {
  return std::make_unique<QUIBRouter>(transport, lifecycle, config, client, processor, poller, std::move(env));
}

void QUIBRouter::Start() {
  for (const char* topic : {kDeviceCommandTopic, kAdapterCommandTopic}) {
    if (auto st = transport_.Subscribe(topic); !st) logging::Error(st.error().text());
  }
  if (receive_thread_.joinable()) return;
  receive_thread_ = std::jthread([this](std::stop_token stop) { receive_loop(stop); });
}

void QUIBRouter::receive_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto envelope = inbound_->Pop(stop);
    if (!envelope) return;  // stopped or closed
    if (!*envelope) continue;
    // A command must never take the receive thread down with it: whatever a
    // library throws ends only that command.
    try {
      routeQuibMessage(**envelope);
    } catch (const std::exception& e) {
      logging::Error("<QUIBRouter> handling message", {{"error", e.what()}, {"topic", (*envelope)->Topic}});
    } catch (...) {
      logging::Error("<QUIBRouter> handling message", {{"error", "unknown exception"}, {"topic", (*envelope)->Topic}});
    }
  }
}

void QUIBRouter::routeQuibMessage(const bus::Message& envelope) {
  if (!envelope.Payload) return;
  const bus::QuibMessage& msg = *envelope.Payload;
  const std::string& device = envelope.Addr.ServiceAddress;

  if (msg.Service == cloud::kServiceMeterElec) return handleMeterElecMessage(device, envelope);
  if (msg.Service == cloud::kServiceThermostat) return handleThermostatMessage(device, envelope);
  if (msg.Service == cloud::kServiceSensorTemp) return handleSensorTempMessage(device, envelope);
  if (msg.Service != kServiceAdax) return;

  using Handler = void (QUIBRouter::*)(const bus::Message&);
  static const std::pair<std::string_view, Handler> kTable[] = {
      {"cmd.app.get_state", &QUIBRouter::handle_get_state},
      {"cmd.app.get_manifest", &QUIBRouter::handle_get_manifest},
      {"cmd.config.extended_set", &QUIBRouter::handle_extended_set},
      {"cmd.config.get_extended_report", &QUIBRouter::handle_get_extended_report},
      {"cmd.log.set_level", &QUIBRouter::handle_set_log_level},
      {"cmd.app.factory_reset", &QUIBRouter::handle_factory_reset},
      {"cmd.system.reconnect", &QUIBRouter::handle_reconnect},
      {"cmd.app.uninstall", &QUIBRouter::handle_uninstall},
      {"cmd.auth.set_tokens", &QUIBRouter::handle_login},
      {"cmd.auth.logout", &QUIBRouter::handle_logout},
      {"cmd.system.sync", &QUIBRouter::handle_sync},
      {"cmd.thing.get_inclusion_report", &QUIBRouter::handle_get_inclusion_report},
      {"cmd.thing.delete", &QUIBRouter::handle_thing_delete},
  };
  for (const auto& [type, handler] : kTable) {
    if (msg.Type == type) return (this->*handler)(envelope);
  }
}

// ---- replies ----

bus::QuibMessage QUIBRouter::object_reply(std::string type, bus::ObjectValue value, const bus::QuibMessage& request) {
  return bus::NewMessage(std::move(type), kServiceAdax, "object", std::move(value), std::nullopt, std::nullopt,
                         &request);
}

bus::Status QUIBRouter::reply(const bus::QuibMessage& request, bus::QuibMessage& response, bus::Address fallback) {
  if (transport_.RespondToRequest(request, response)) return {};
  return transport_.Publish(fallback, response);
}

void QUIBRouter::reply_or_log(const bus::QuibMessage& request, bus::QuibMessage& response,
                              std::string_view failure_text) {
  if (auto st = reply(request, response, AdapterEventAddress()); !st) {
    logging::Error(failure_text, {{"error", st.error()}});
  }
}

// ---- exclusion ----

bus::Status QUIBRouter::publish_exclusion_report(std::string_view device, const bus::QuibMessage& request) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["address"] = std::string(device);
  auto msg = object_reply("evt.thing.exclusion_report", bus::ObjectValue{std::move(value)}, request);
  auto address = AdapterEventAddress();
  return transport_.Publish(address, msg);
}

void QUIBRouter::exclude_devices(const cloud::ConfigurationResponse& configuration, const bus::QuibMessage& request) {
  cloud::ForEachDevice(configuration, [&](const auto&, const auto&, const cloud::ConfigurationDevice& device) {
    if (auto st = publish_exclusion_report(cloud::ThingAddress(device.ID), request); !st) {
      logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    } else {
      logging::Info(fmt::format("<QUIBRouter> sent exclusion report for device ID: {}, device name: {}", device.ID,
                                device.Name));
    }
    return true;
  });
}

}  // namespace adapter
