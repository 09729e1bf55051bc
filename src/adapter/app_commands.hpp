#pragma once
// The hub's app protocol on the adapter's own resource: states, manifest,
// the poll interval setting, log level, factory reset, reconnect and
// uninstall.

#include <functional>

#include "adapter/config_service.hpp"
#include "adapter/thing_reports.hpp"
#include "bus/address.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"
#include "cloud/poller.hpp"
#include "framework/lifecycle.hpp"
#include "framework/manifest.hpp"

namespace adapter {

// Completes the manifest's "auth" section (the session handler's
// augmentAppAuth).
using AugmentAppAuthFn = std::function<void(manifest::Manifest& manifest)>;

class AppCommands {
 public:
  // The manifest's login addresses come from `augment_app_auth`; the
  // uninstall's exclusion reports from `exclude_devices` (the thing
  // handler's).
  AppCommands(bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle, Service& config,
              cloud::Poller& poller, AugmentAppAuthFn augment_app_auth, ExcludeDevicesFn exclude_devices);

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
  const AugmentAppAuthFn augment_app_auth_;
  const ExcludeDevicesFn exclude_devices_;
};

}  // namespace adapter
