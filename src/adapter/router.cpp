#include "adapter/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/logger.hpp"
#include "cloud/reports.hpp"

namespace adapter {

QUIBRouter::QUIBRouter(bus::MqttTransport& transport, bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle,
                       Service& config, cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
                       hub::Environment env, TargetRetry retry)
    : transport_(transport),
      things_(publisher, config, client, processor),
      session_(publisher, lifecycle, config, client, processor, poller, include_devices(), exclude_devices(),
               std::move(env)),
      app_(publisher, lifecycle, config, poller,
           [this](manifest::Manifest& manifest) { session_.augmentAppAuth(manifest); }, exclude_devices()),
      devices_(publisher, config, client, cloud_, retry),
      cloud_(kCloudLaneCapacity) {}

// Stop can thus run twice, once called by the owner and once here, so every step in it has to bear
// repeating.
QUIBRouter::~QUIBRouter() { Stop(); }

IncludeDevicesFn QUIBRouter::include_devices() {
  return [this](const cloud::ConfigurationResponse& configuration) { return things_.IncludeDevices(configuration); };
}

ExcludeDevicesFn QUIBRouter::exclude_devices() {
  return [this](const cloud::ConfigurationResponse& configuration, const bus::QuibMessage& request) {
    things_.ExcludeDevices(configuration, request);
  };
}

void QUIBRouter::Stop() {
  transport_.UnregisterChannel(kRouterChannel);
  transport_.UnregisterChannel(kRouterDeviceChannel);
  if (const std::size_t dropped = cloud_.Stop(); dropped > 0) {
    base::logging::Info(fmt::format("<QUIBRouter> stopping: {} queued cloud commands dropped", dropped));
  }
}

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, bus::Publisher& publisher,
                                              lifecycle::Lifecycle& lifecycle, Service& config,
                                              cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env, TargetRetry retry) {
  return std::make_unique<QUIBRouter>(transport, publisher, lifecycle, config, client, processor, poller,
                                      std::move(env), retry);
}

void QUIBRouter::Start() {
  if (!started_) {
    started_ = true;
    const auto take = [this](const std::shared_ptr<bus::Message>& message) { this->take(message); };
    transport_.RegisterHandler(kRouterChannel, take, bus::QuibFilter{kAdapterCommandTopic, "*", "*"});
    transport_.RegisterHandler(kRouterDeviceChannel, take, bus::QuibFilter{kDeviceCommandTopic, "*", "*"});
  }
  for (const char* topic : {kDeviceCommandTopic, kAdapterCommandTopic}) {
    if (auto st = transport_.Subscribe(topic); !st) base::logging::Error(st.error().text());
  }
}

// Every command the router takes, with what it reads and changes of what
// the adapter holds. A read lists only the stored heaters, where it reads
// them: the app states, the manifest and the settings a read reports are
// what is in force when it comes. The device services' handlers look at the
// type again; the table decides what reaches them.
const QUIBRouter::Command QUIBRouter::kCommands[] = {
    // The device services, by "serv" and "type"; the handler gets the service
    // address of the topic as the device ID.
    {cloud::kServiceMeterElec, "cmd.meter.get_report", Lane::kRead, kHeaters, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleMeterElecMessage(m.Addr.ServiceAddress, m); }},
    {cloud::kServiceSensorTemp, "cmd.sensor.get_report", Lane::kRead, kHeaters, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleSensorTempMessage(m.Addr.ServiceAddress, m); }},
    {cloud::kServiceThermostat, "cmd.setpoint.get_report", Lane::kRead, kHeaters, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleThermostatMessage(m.Addr.ServiceAddress, m); }},
    // Every heater heats: no lookup.
    {cloud::kServiceThermostat, "cmd.mode.get_report", Lane::kRead, 0, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleThermostatMessage(m.Addr.ServiceAddress, m); }},
    // Reads the user and the stored heaters; the stored state is left alone.
    {cloud::kServiceThermostat, "cmd.setpoint.set", Lane::kCloud, kLogin | kHeaters, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.devices_.handleThermostatMessage(m.Addr.ServiceAddress, m); }},

    // The adapter's own commands, by "type".
    {kServiceAdax, "cmd.app.get_state", Lane::kRead, 0, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetState(m); }},
    {kServiceAdax, "cmd.app.get_manifest", Lane::kRead, 0, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetManifest(m); }},
    {kServiceAdax, "cmd.config.get_extended_report", Lane::kRead, 0, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetExtendedReport(m); }},
    {kServiceAdax, "cmd.thing.get_inclusion_report", Lane::kRead, kHeaters, 0,
     [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleGetInclusionReport(m); }},
    {kServiceAdax, "cmd.log.set_level", Lane::kChange, 0, kLogLevel,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleSetLogLevel(m); }},
    // Changes nothing without a user; its answer carries the app states.
    {kServiceAdax, "cmd.config.extended_set", Lane::kChange, kLogin | kAppStates, kPollInterval,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleExtendedSet(m); }},
    {kServiceAdax, "cmd.app.factory_reset", Lane::kChange, 0, kAppStates,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleFactoryReset(m); }},
    {kServiceAdax, "cmd.system.reconnect", Lane::kChange, 0, kAppStates,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleReconnect(m); }},
    // Withdraws the stored heaters, forgets the user and stops the poller.
    {kServiceAdax, "cmd.auth.logout", Lane::kChange, 0, kLogin | kAppStates | kHeaters | kPollInterval,
     [](QUIBRouter& r, const bus::Message& m) { r.session_.HandleLogout(m); }},
    {kServiceAdax, "cmd.auth.set_tokens", Lane::kCloud, 0, kLogin | kAppStates | kHeaters | kPollInterval,
     [](QUIBRouter& r, const bus::Message& m) { r.session_.HandleLogin(m); }},
    {kServiceAdax, "cmd.system.sync", Lane::kCloud, kLogin, kHeaters,
     [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleSync(m); }},
    // Exclusion reports: after the reports of the commands before them.
    {kServiceAdax, "cmd.app.uninstall", Lane::kCloud, 0, kHeaters,
     [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleUninstall(m); }},
    {kServiceAdax, "cmd.thing.delete", Lane::kCloud, 0, kHeaters,
     [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleDelete(m); }},
};

const QUIBRouter::Command* QUIBRouter::find(const bus::QuibMessage& msg) {
  // Compared exactly: "Adax" is not "adax".
  for (const Command& command : kCommands) {
    if (msg.Service == command.service && msg.Type == command.type) return &command;
  }
  return nullptr;
}

void QUIBRouter::OnLane::count(std::uint8_t reads, std::uint8_t writes, bool more) {
  std::lock_guard lk(mu_);
  for (std::size_t bit = 0; bit < kHeldKinds; ++bit) {
    for (auto [mask, counts] : {std::pair{reads, &readers_}, std::pair{writes, &writers_}}) {
      if (((mask >> bit) & 1U) == 0) continue;
      if (more) {
        ++(*counts)[bit];
      } else {
        --(*counts)[bit];
      }
    }
  }
}

std::shared_ptr<void> QUIBRouter::OnLane::Mark(std::uint8_t reads, std::uint8_t writes) {
  count(reads, writes, true);
  // The deleter runs when the last copy of the task that holds the mark goes:
  // after the task ran, or when it was refused or dropped.
  return {nullptr, [this, reads, writes](void*) { count(reads, writes, false); }};
}

bool QUIBRouter::OnLane::Conflicts(std::uint8_t reads, std::uint8_t writes) const {
  std::lock_guard lk(mu_);
  for (std::size_t bit = 0; bit < kHeldKinds; ++bit) {
    const bool written = writers_[bit] > 0;
    const bool touched = written || readers_[bit] > 0;
    if ((((writes >> bit) & 1U) && touched) || (((reads >> bit) & 1U) && written)) return true;
  }
  return false;
}

void QUIBRouter::take(const std::shared_ptr<bus::Message>& message) {
  if (!message || !message->Payload) return;
  const Command* command = find(*message->Payload);
  if (command == nullptr) return;
  // Only the delivery thread hands commands over, so nothing that conflicts
  // with a read or a change can reach the lane while it runs here.
  if (command->lane != Lane::kCloud && !on_lane_.Conflicts(command->reads, command->writes)) {
    if (command->lane == Lane::kChange && cloud_.Stopped()) {
      base::logging::Info(fmt::format("<QUIBRouter> stopping, command {} dropped", command->type));
      return;
    }
    routeQuibMessage(*command, *message);
    return;
  }
  // Handed over without waiting: a full lane drops the command.
  auto mark = on_lane_.Mark(command->reads, command->writes);
  if (!cloud_.TryPost([this, command, message, mark] { routeQuibMessage(*command, *message); })) {
    if (cloud_.Stopped()) {
      // A stop has closed the lane; the router is about to stop taking.
      base::logging::Info(fmt::format("<QUIBRouter> stopping, command {} dropped", command->type));
      return;
    }
    base::logging::Error(fmt::format("<QUIBRouter> cloud lane full, command {} dropped; {} commands waiting",
                               command->type, cloud_.Waiting()));
  }
}

void QUIBRouter::routeQuibMessage(const Command& command, const bus::Message& envelope) {
  // A command must never take its thread down with it: whatever a library
  // throws ends only that command.
  try {
    command.run(*this, envelope);
  } catch (const std::exception& e) {
    base::logging::Error("<QUIBRouter> handling message", {{"error", e.what()}, {"topic", envelope.Topic}});
  } catch (...) {
    base::logging::Error("<QUIBRouter> handling message", {{"error", "unknown exception"}, {"topic", envelope.Topic}});
  }
}

}  // namespace adapter
