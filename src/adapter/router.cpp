/*
 * Takes messages from the transport, chooses the thread each one runs on and passes it to the part
 * that answers it. Start registers two channels that both feed take. From there a message is
 * either handled at once on the delivery thread or queued on the cloud lane; both ways meet in
 * handle, which keeps exceptions from escaping routeQuibMessage. Routing goes by service first
 * and, for the adapter's own service, by type.
 */
#include "adapter/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/logger.hpp"
#include "cloud/reports.hpp"

namespace adapter {

// DeviceHandler keeps references to the transport, config and client, so these must outlive the
// router. It also gets a reference to cloud_, which comes after it in this list; that works as
// long as its constructor posts nothing to the lane.
QUIBRouter::QUIBRouter(bus::MqttTransport& transport, lifecycle::Lifecycle& lifecycle, Service& config,
                       cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
                       hub::Environment env, TargetRetry retry)
    : transport_(transport),
      things_(transport, config, client, processor),
      session_(transport, lifecycle, config, client, processor, poller, things_, std::move(env)),
      app_(transport, lifecycle, config, poller, session_, things_),
      devices_(transport, config, client, cloud_, retry),
      cloud_(kCloudLaneCapacity) {}

// Stop can thus run twice, once called by the owner and once here, so every step in it has to bear
// repeating.
QUIBRouter::~QUIBRouter() { Stop(); }

void QUIBRouter::Stop() {
  // The intake is closed before the lane, so that new commands do not keep arriving at a stopped
  // lane. A message already being delivered can still get there; take handles that case.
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
  // A repeated Start skips the registration but subscribes to both topics again.
  if (!started_) {
    started_ = true;
    // The handler holds a plain pointer to the router, so both channels must be unregistered
    // before the router is gone; the destructor sees to it through Stop.
    const auto take = [this](const std::shared_ptr<bus::Message>& message) { this->take(message); };
    transport_.RegisterHandler(kRouterChannel, take, bus::QuibFilter{kAdapterCommandTopic, "*", "*"});
    transport_.RegisterHandler(kRouterDeviceChannel, take, bus::QuibFilter{kDeviceCommandTopic, "*", "*"});
  }
  // Subscribing comes after registering, so a message that arrives right away finds its handler. A
  // failed subscription is logged and does not keep the other topic from being tried.
  for (const char* topic : {kDeviceCommandTopic, kAdapterCommandTopic}) {
    if (auto st = transport_.Subscribe(topic); !st) logging::Error(st.error().text());
  }
}

namespace {

// The commands that call the heater cloud or change stored state: they run on
// the cloud lane, one at a time in arrival order. Everything else only reads
// what the adapter holds (or is ignored) and is answered on the delivery thread.
bool is_cloud_bound(const bus::QuibMessage& msg) {
  // Set-point commands must run on the lane: they share DeviceHandler's pending targets with the
  // retries queued there, and that map has no lock. The report requests of this service do not
  // touch it.
  if (msg.Service == cloud::kServiceThermostat) return msg.Type == "cmd.setpoint.set";
  if (msg.Service != kServiceAdax) return false;
  // This list goes with kCommands below: a new command that calls the cloud or changes stored
  // state has to be entered in both, or it runs on the delivery thread.
  static constexpr std::string_view kCloudBound[] = {
      "cmd.auth.set_tokens", "cmd.auth.logout",       "cmd.system.sync",      "cmd.config.extended_set",
      "cmd.log.set_level",   "cmd.app.factory_reset", "cmd.system.reconnect", "cmd.app.uninstall",
      "cmd.thing.delete",
  };
  for (std::string_view type : kCloudBound) {
    if (msg.Type == type) return true;
  }
  return false;
}

}  // namespace

void QUIBRouter::take(const std::shared_ptr<bus::Message>& message) {
  if (!message) return;
  // A message without a payload is not worth a place in the lane; routeQuibMessage drops it.
  if (!message->Payload || !is_cloud_bound(*message->Payload)) {
    handle(*message);
    return;
  }
  // Handed over without waiting: a full lane drops the command.
  const std::string type = message->Payload->Type;
  // The lambda shares ownership of the message, which keeps it alive until the lane gets to it.
  if (!cloud_.TryPost([this, message] { handle(*message); })) {
    if (cloud_.Stopped()) {
      // A stop has closed the lane; the router is about to stop taking.
      logging::Info(fmt::format("<QUIBRouter> stopping, command {} dropped", type));
      return;
    }
    logging::Error(fmt::format("<QUIBRouter> cloud lane full, command {} dropped; {} commands waiting", type,
                               cloud_.Waiting()));
  }
}

void QUIBRouter::handle(const bus::Message& envelope) {
  // A command must never take its thread down with it: whatever a library
  // throws ends only that command.
  try {
    routeQuibMessage(envelope);
  } catch (const std::exception& e) {
    logging::Error("<QUIBRouter> handling message", {{"error", e.what()}, {"topic", envelope.Topic}});
  } catch (...) {
    logging::Error("<QUIBRouter> handling message", {{"error", "unknown exception"}, {"topic", envelope.Topic}});
  }
}

void QUIBRouter::routeQuibMessage(const bus::Message& envelope) {
  if (!envelope.Payload) return;
  const bus::QuibMessage& msg = *envelope.Payload;

  // The device services, by "serv"; the handler gets the service address of
  // the topic as the device ID and looks at the type itself.
  using DeviceCall = void (DeviceHandler::*)(const std::string&, const bus::Message&);
  static const std::pair<std::string_view, DeviceCall> kServices[] = {
      {cloud::kServiceMeterElec, &DeviceHandler::handleMeterElecMessage},
      {cloud::kServiceThermostat, &DeviceHandler::handleThermostatMessage},
      {cloud::kServiceSensorTemp, &DeviceHandler::handleSensorTempMessage},
  };
  for (const auto& [service, call] : kServices) {
    // A device service ends the routing here whatever the type; a type the handler does not know
    // is dropped there without a reply.
    if (msg.Service == service) return (devices_.*call)(envelope.Addr.ServiceAddress, envelope);
  }
  if (msg.Service != kServiceAdax) return;

  // The adapter's own commands, by "type"; an unlisted type is ignored.
  using Call = void (*)(QUIBRouter&, const bus::Message&);
  // Lambdas without captures convert to plain function pointers, so one static table serves every
  // call and the router comes in as an argument. Capturing `this` instead would not convert.
  static const std::pair<std::string_view, Call> kCommands[] = {
      {"cmd.app.get_state", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetState(m); }},
      {"cmd.app.get_manifest", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetManifest(m); }},
      {"cmd.config.extended_set", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleExtendedSet(m); }},
      {"cmd.config.get_extended_report",
       [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleGetExtendedReport(m); }},
      {"cmd.log.set_level", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleSetLogLevel(m); }},
      {"cmd.app.factory_reset", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleFactoryReset(m); }},
      {"cmd.system.reconnect", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleReconnect(m); }},
      {"cmd.app.uninstall", [](QUIBRouter& r, const bus::Message& m) { r.app_.HandleUninstall(m); }},
      {"cmd.auth.set_tokens", [](QUIBRouter& r, const bus::Message& m) { r.session_.HandleLogin(m); }},
      {"cmd.auth.logout", [](QUIBRouter& r, const bus::Message& m) { r.session_.HandleLogout(m); }},
      {"cmd.system.sync", [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleSync(m); }},
      {"cmd.thing.get_inclusion_report",
       [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleGetInclusionReport(m); }},
      {"cmd.thing.delete", [](QUIBRouter& r, const bus::Message& m) { r.things_.HandleDelete(m); }},
  };
  // For example, "cmd.system.sync" passes the service table unmatched, is found here and runs
  // things_.HandleSync, on the cloud lane because take queued it there.
  for (const auto& [type, call] : kCommands) {
    if (msg.Type == type) return call(*this, envelope);
  }
}

}  // namespace adapter
