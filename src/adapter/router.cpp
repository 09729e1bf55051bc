#include "adapter/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/logger.hpp"
#include "cloud/reports.hpp"

namespace adapter {

QUIBRouter::QUIBRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle, Service& config,
                       cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
                       hub::Environment env, TargetRetry retry)
    : transport_(transport),
      things_(transport, config, client, processor),
      session_(transport, lifecycle, config, client, processor, poller, things_, std::move(env)),
      app_(transport, lifecycle, config, poller, session_, things_),
      devices_(transport, config, client, cloud_, retry),
      cloud_(kCloudLaneCapacity) {}

QUIBRouter::~QUIBRouter() { Stop(); }

void QUIBRouter::Stop() {
  transport_.UnregisterChannel(kRouterChannel);
  transport_.UnregisterChannel(kRouterDeviceChannel);
  if (const std::size_t dropped = cloud_.Stop(); dropped > 0) {
    logging::Info(fmt::format("<QUIBRouter> stopping: {} queued cloud commands dropped", dropped));
  }
}

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle,
                                              Service& config, cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env, TargetRetry retry) {
  return std::make_unique<QUIBRouter>(transport, lifecycle, config, client, processor, poller, std::move(env),
                                      retry);
}

void QUIBRouter::Start() {
  if (!started_) {
    started_ = true;
    const auto take = [this](const std::shared_ptr<bus::Message>& message) { this->take(message); };
    transport_.RegisterHandler(kRouterChannel, take, bus::QuibFilter{kAdapterCommandTopic, "*", "*"});
    transport_.RegisterHandler(kRouterDeviceChannel, take, bus::QuibFilter{kDeviceCommandTopic, "*", "*"});
  }
  for (const char* topic : {kDeviceCommandTopic, kAdapterCommandTopic}) {
    if (auto st = transport_.Subscribe(topic); !st) logging::Error(st.error().text());
  }
}

// Every command the router takes: a command that calls the heater cloud or
// changes stored state runs on the cloud lane, one at a time in arrival
// order; a read is answered on the delivery thread. The device services'
// handlers look at the type again; the table decides what reaches them.
const QUIBRouter::Command QUIBRouter::kCommands[] = {
    // The device services, by "serv" and "type"; the handler gets the service
    // address of the topic as the device ID.
    {cloud::kServiceMeterElec, "cmd.meter.get_report", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleMeterElecMessage(m.Addr.ServiceAddress, m); }},
    {cloud::kServiceSensorTemp, "cmd.sensor.get_report", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleSensorTempMessage(m.Addr.ServiceAddress, m); }},
    {cloud::kServiceThermostat, "cmd.setpoint.get_report", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleThermostatMessage(m.Addr.ServiceAddress, m); }},
    {cloud::kServiceThermostat, "cmd.mode.get_report", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleThermostatMessage(m.Addr.ServiceAddress, m); }},
    {cloud::kServiceThermostat, "cmd.setpoint.set", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleThermostatMessage(m.Addr.ServiceAddress, m); }},

    // The adapter's own commands, by "type".
    {kServiceAdax, "cmd.app.get_state", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetState(m); }},
    {kServiceAdax, "cmd.app.get_manifest", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetManifest(m); }},
    {kServiceAdax, "cmd.config.get_extended_report", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetExtendedReport(m); }},
    {kServiceAdax, "cmd.thing.get_inclusion_report", Lane::kRead,
     [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleGetInclusionReport(m); }},
    {kServiceAdax, "cmd.log.set_level", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleSetLogLevel(m); }},
    {kServiceAdax, "cmd.config.extended_set", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleExtendedSet(m); }},
    {kServiceAdax, "cmd.app.factory_reset", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleFactoryReset(m); }},
    {kServiceAdax, "cmd.system.reconnect", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleReconnect(m); }},
    {kServiceAdax, "cmd.auth.logout", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.session_.HandleLogout(m); }},
    {kServiceAdax, "cmd.auth.set_tokens", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.session_.HandleLogin(m); }},
    {kServiceAdax, "cmd.system.sync", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleSync(m); }},
    // Exclusion reports: after the reports of the commands before them.
    {kServiceAdax, "cmd.app.uninstall", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleUninstall(m); }},
    {kServiceAdax, "cmd.thing.delete", Lane::kCloud,
     [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleDelete(m); }},
};

const QUIBRouter::Command* QUIBRouter::find(const bus::QuibMessage& msg) {
  // Compared exactly: "Adax" is not "adax".
  for (const Command& command : kCommands) {
    if (msg.Service == command.service && msg.Type == command.type) return &command;
  }
  return nullptr;
}

void QUIBRouter::take(const std::shared_ptr<bus::Message>& message) {
  if (!message || !message->Payload) return;
  const Command* command = find(*message->Payload);
  if (command == nullptr) return;
  if (command->lane == Lane::kRead) {
    routeQuibMessage(*command, *message);
    return;
  }
  // Handed over without waiting: a full lane drops the command.
  if (!cloud_.TryPost([this, command, message] { routeQuibMessage(*command, *message); })) {
    if (cloud_.Stopped()) {
      // A stop has closed the lane; the router is about to stop taking.
      logging::Info(fmt::format("<QUIBRouter> stopping, command {} dropped", command->type));
      return;
    }
    logging::Error(fmt::format("<QUIBRouter> cloud lane full, command {} dropped; {} commands waiting",
                               command->type, cloud_.Waiting()));
  }
}

void QUIBRouter::routeQuibMessage(const Command& command, const bus::Message& envelope) {
  // A command must never take its thread down with it: whatever a library
  // throws ends only that command.
  try {
    command.run(*this, envelope);
  } catch (const std::exception& e) {
    logging::Error("<QUIBRouter> handling message", {{"error", e.what()}, {"topic", envelope.Topic}});
  } catch (...) {
    logging::Error("<QUIBRouter> handling message", {{"error", "unknown exception"}, {"topic", envelope.Topic}});
  }
}

}  // namespace adapter
