#pragma once
// The hub's app protocol on the adapter's own resource: states, manifest,
// the poll interval setting, log level, factory reset, reconnect and
// uninstall.

#include "adapter/config_service.hpp"
#include "adapter/session_handler.hpp"
#include "adapter/thing_handler.hpp"
#include "bus/address.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"
#include "cloud/poller.hpp"
#include "framework/lifecycle.hpp"
#include "framework/manifest.hpp"

namespace adapter {

class AppCommands {
 public:
  // The manifest's login addresses come from `session`; the uninstall's
  // exclusion reports from `things`.
  AppCommands(bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle, Service& config,
              cloud::Poller& poller, const SessionHandler& session, ThingHandler& things);

  void HandleGetState(const bus::Message& envelope);
  void HandleGetManifest(const bus::Message& envelope);
  void HandleExtendedSet(const bus::Message& envelope);
  void HandleGetExtendedReport(const bus::Message& envelope);
  void HandleSetLogLevel(const bus::Message& envelope);
  void HandleFactoryReset(const bus::Message& envelope);
  void HandleReconnect(const bus::Message& envelope);
  void HandleUninstall(const bus::Message& envelope);

  // Replies "evt.app.manifest_report" with the whole manifest.
  void sendAppManifestReport(manifest::Manifest& manifest, const bus::Address& fallback,
                             const bus::Message& envelope);

 private:
  bus::Publisher& publisher_;
  lifecycle::Lifecycle& lifecycle_;
  Service& config_;
  cloud::Poller& poller_;
  const SessionHandler& session_;
  ThingHandler& things_;
};

}  // namespace adapter
