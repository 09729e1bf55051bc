// The hub's app protocol on the adapter's own resource: states, manifest,
// the poll interval setting, log level, factory reset, reconnect and
// uninstall.

#include "adapter/app_commands.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "adapter/reply_rule.hpp"
#include "adapter/router_records.hpp"
#include "base/logger.hpp"
#include "cloud/minutes.hpp"

namespace adapter {

// Only references are kept to the publisher, lifecycle, configuration and poller, so all four must
// outlive this object; the two callbacks are owned.
AppCommands::AppCommands(bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle, Service& config,
                         cloud::Poller& poller, AugmentAppAuthFn augment_app_auth,
                         ExcludeDevicesFn exclude_devices)
    : publisher_(publisher),
      lifecycle_(lifecycle),
      config_(config),
      poller_(poller),
      augment_app_auth_(std::move(augment_app_auth)),
      exclude_devices_(std::move(exclude_devices)) {}

// Answers with one snapshot of all lifecycle states. A failed publish is logged and not retried
// here.
void AppCommands::HandleGetState(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto response = ObjectReply("evt.app.state_report", bus::AsObject(lifecycle_.GetAllStates()), request);
  if (auto st = Reply(publisher_, request, response, AdapterEventAddress()); !st) base::logging::Error(st.error().text());
}

// Builds the reply in stages: load the manifest, add live state when asked, complete the auth
// section, then leave it whole or cut it down to the login message. The cut comes last because it
// clears parts that were loaded or changed earlier. An unreadable mode or manifest ends the
// request with a log entry and no reply.
void AppCommands::HandleGetManifest(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto mode = request.GetStringValue();
  if (!mode) {
    base::logging::Error("<QUIBRouter> parsing get_manifest cmd", {{"error", mode.error()}});
    return;
  }
  // Loaded for each request, so the hiding and clearing below changes this reply's copy and does
  // not carry over to the next one.
  auto loaded = manifest::NewLoader(config_.GetWorkDir()).Load();
  if (!loaded) {
    base::logging::Error("<QUIBRouter> loading manifest", {{"error", loaded.error()}});
    return;
  }
  manifest::Manifest& m = *loaded;
  // One snapshot for the whole reply: a login or logout running on the cloud
  // lane meanwhile is seen whole or not at all.
  const lifecycle::AppStates states = lifecycle_.GetAllStates();

  // Any other mode text is accepted too and leaves AppState and ConfigState as the loader gave
  // them.
  if (*mode == "manifest_state") {
    m.AppState = states;
    // The hub's UI has no use for the broker password: it never leaves the adapter.
    if (auto record = config_.JsonWithoutPassword(); record) {
      m.ConfigState = std::move(*record);
    } else {
      base::logging::Error("<QUIBRouter> reading configuration", {{"error", record.error()}});
    }
  }

  if (manifest::AppConfig* errors = m.GetAppConfig("errors")) {
    if (config_.GetErrors().empty()) {
      errors->Hide();
    } else {
      errors->Show();
    }
  }

  augment_app_auth_(m);

  if (manifest::AppUBLock* login = m.GetUIBlock("log_in_message")) login->Hide();

  // All three states must hold at once. An authenticated and connected adapter whose Config is not
  // kConfigConfigured still gets the login-only manifest.
  const bool ready = states.Auth == lifecycle::kAuthAuthenticated &&
                     states.Connection == lifecycle::kConnConnected &&
                     states.Config == lifecycle::kConfigConfigured;
  if (!ready) {
    // The login block is copied out before UIBlocks is replaced, since login points into the
    // manifest itself. Without a log_in_message block the reply carries an empty list.
    std::vector<manifest::AppUBLock> blocks;
    if (manifest::AppUBLock* login = m.GetUIBlock("log_in_message")) {
      login->Hidden = false;
      blocks.push_back(*login);
    }
    m.Configs.reset();
    m.UIButtons.reset();
    m.UIBlocks = std::move(blocks);
  } else {
    const bool connected = states.Connection == lifecycle::kConnConnected;
    if (manifest::UIButton* sync = m.GetButton("sync")) sync->Hidden = !connected;
    if (manifest::AppUBLock* poll = m.GetUIBlock("poll_time_min")) poll->Hidden = !connected;
  }
  sendAppManifestReport(m, AdapterEventAddress(), envelope);
}

void AppCommands::sendAppManifestReport(manifest::Manifest& manifest, const bus::Address& fallback,
                                       const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto response = ObjectReply("evt.app.manifest_report", bus::AsObject(manifest), request);
  if (auto st = Reply(publisher_, request, response, fallback); !st) {
    base::logging::Error(fmt::format("<QUIBRouter> publishing MQTT {} message", response.Type), {{"error", st.error()}});
  }
}

// A request whose value cannot be decoded is logged and gets no reply. With no user logged in, or
// an interval that does not parse or that the poller refuses, the report still goes out and the
// reason is in the log.
void AppCommands::HandleExtendedSet(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  const Report report{"ok", lifecycle_.GetAllStates()};
  auto send_report = [&] {
    auto response = ObjectReply("evt.app.config_report", bus::AsObject(report), request);
    ReplyOrLog(publisher_, request, response, "<QUIBRouter> publishing MQTT message");
  };

  // A negative user ID means nobody is logged in, and the interval is then left alone.
  if (config_.GetUserID() < 0) {
    base::logging::Info("<QUIBRouter> configuration cannot be set. no user logged in");
    send_report();
    return;
  }

  // A missing object becomes an error of the same Result type, so absent and malformed values
  // share the one check below.
  auto setting = request.ValueObj ? ReadExtendedSetConfig(*request.ValueObj)
                                  : base::Result<ExtendedSetConfig>(MissingObjectValue());
  if (!setting) {
    base::logging::Error("<QUIBRouter> parsing cmd.config.extended_set", {{"error", setting.error()}});
    return;
  }

  // The poller owns the interval: it stores it and ticks at what is kept.
  if (auto minutes = cloud::ParseMinutes(setting->PollTimeMin); !minutes) {
    base::logging::Error(minutes.error().text());
  } else if (auto st = poller_.Reset(*minutes); !st) {
    base::logging::Error("<QUIBRouter> setting poll time min", {{"error", st.error()}});
  }
  send_report();
}

void AppCommands::HandleGetExtendedReport(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  const ExtendedSetConfig current{config_.GetPollTimeMin()};
  auto response = ObjectReply("evt.config.extended_report", bus::AsObject(current), request);
  ReplyOrLog(publisher_, request, response, "<QUIBRouter> publishing MQTT message");
}

// Sends no reply on any path. An unknown level name changes nothing and is not logged.
void AppCommands::HandleSetLogLevel(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto text = request.GetStringValue();
  if (!text) {
    base::logging::Error("<QUIBRouter> parsing cmd.log.set_level", {{"error", text.error()}});
    return;
  }
  const auto level = base::logging::ParseLevel(*text);
  if (!level) return;
  // Applied before it is stored: if storing fails, the running process still logs at the new
  // level.
  base::logging::SetLevel(*level);
  if (auto st = config_.SetLogLevel(*text); !st) {
    base::logging::Error("<QUIBRouter> setting log level", {{"error", st.error()}});
  }
}

// Sets the three states in one call before answering and leaves the connection state out. While
// Auth stays at kAuthNotAuthenticated, HandleGetManifest sends only the login message.
void AppCommands::HandleFactoryReset(const bus::Message& envelope) {
  lifecycle_.SetStates({{lifecycle::kStateTypeConfig, lifecycle::kConfigNotConfigured},
                        {lifecycle::kStateTypeApp, lifecycle::kAppNotConfigured},
                        {lifecycle::kStateTypeAuth, lifecycle::kAuthNotAuthenticated}});
  const bus::QuibMessage& request = *envelope.Payload;
  const manifest::ButtonActionResponse answer{"cmd.app.factory_reset", "ok", "config", "", ""};
  auto response = ObjectReply("evt.app.config_action_report", bus::AsObject(answer), request);
  ReplyOrLog(publisher_, request, response, "<QUIBRouter> publishing MQTT message");
}

// Sets the configuration state before answering; it is one of the three that HandleGetManifest
// needs for the full manifest.
void AppCommands::HandleReconnect(const bus::Message& envelope) {
  lifecycle_.SetConfigState(lifecycle::kConfigConfigured);
  const bus::QuibMessage& request = *envelope.Payload;
  const manifest::ButtonActionResponse answer{"cmd.system.reconnect", "ok", "config", "", ""};
  auto response = ObjectReply("evt.app.config_action_report", bus::AsObject(answer), request);
  ReplyOrLog(publisher_, request, response, "<QUIBRouter> publishing MQTT message");
}

// Hands the stored configuration and the request to the callback and publishes nothing itself.
void AppCommands::HandleUninstall(const bus::Message& envelope) {
  exclude_devices_(config_.GetAdaxConfiguration(), *envelope.Payload);
}

}  // namespace adapter
