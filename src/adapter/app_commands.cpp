// The hub's app protocol on the adapter's own resource: states, manifest,
// the poll interval setting, log level, factory reset, reconnect and
// uninstall.

#include <fmt/format.h>

#include "adapter/router.hpp"
#include "adapter/router_records.hpp"
#include "bus/logger.hpp"
#include "cloud/minutes.hpp"

namespace adapter {

void QUIBRouter::handle_get_state(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto response = object_reply("evt.app.state_report", bus::AsObject(lifecycle_.GetAllStates()), request);
  if (auto st = reply(request, response, AdapterEventAddress()); !st) logging::Error(st.error().text());
}

void QUIBRouter::handle_get_manifest(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto mode = request.GetStringValue();
  if (!mode) {
    logging::Error("<QUIBRouter> parsing get_manifest cmd", {{"error", mode.error()}});
    return;
  }
  auto loaded = manifest::NewLoader(config_.GetWorkDir()).Load();
  if (!loaded) {
    logging::Error("<QUIBRouter> loading manifest", {{"error", loaded.error()}});
    return;
  }
  manifest::Manifest& m = *loaded;

  if (*mode == "manifest_state") {
    m.AppState = lifecycle_.GetAllStates();
    // The hub's UI has no use for the broker password: it never leaves the adapter.
    if (auto record = config_.JsonWithoutPassword(); record) {
      m.ConfigState = nlohmann::json(*record);
    } else {
      logging::Error("<QUIBRouter> reading configuration", {{"error", record.error()}});
    }
  }

  if (manifest::AppConfig* errors = m.GetAppConfig("errors")) {
    if (config_.GetErrors().empty()) {
      errors->Hide();
    } else {
      errors->Show();
    }
  }

  augmentAppAuth(m);

  if (manifest::AppUBLock* login = m.GetUIBlock("log_in_message")) login->Hide();

  const bool ready = lifecycle_.AuthState() == lifecycle::kAuthAuthenticated &&
                     lifecycle_.ConnectionState() == lifecycle::kConnConnected &&
                     lifecycle_.ConfigState() == lifecycle::kConfigConfigured;
  if (!ready) {
    std::vector<manifest::AppUBLock> blocks;
    if (manifest::AppUBLock* login = m.GetUIBlock("log_in_message")) {
      login->Hidden = false;
      blocks.push_back(*login);
    }
    m.Configs.reset();
    m.UIButtons.reset();
    m.UIBlocks = std::move(blocks);
  } else {
    const bool connected = lifecycle_.ConnectionState() == lifecycle::kConnConnected;
    if (manifest::UIButton* sync = m.GetButton("sync")) sync->Hidden = !connected;
    if (manifest::AppUBLock* poll = m.GetUIBlock("poll_time_min")) poll->Hidden = !connected;
  }
  sendAppManifestReport(m, AdapterEventAddress(), envelope);
}

void QUIBRouter::sendAppManifestReport(manifest::Manifest& manifest, const bus::Address& fallback,
                                       const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto response = object_reply("evt.app.manifest_report", bus::AsObject(manifest), request);
  if (auto st = reply(request, response, fallback); !st) {
    logging::Error(fmt::format("<QUIBRouter> publishing MQTT {} message", response.Type), {{"error", st.error()}});
  }
}

void QUIBRouter::handle_extended_set(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  const Report report{"ok", lifecycle_.GetAllStates()};
  auto send_report = [&] {
    auto response = object_reply("evt.app.config_report", bus::AsObject(report), request);
    reply_or_log(request, response, "<QUIBRouter> publishing MQTT message");
  };

  if (config_.GetUserID() < 0) {
    logging::Info("<QUIBRouter> configuration cannot be set. no user logged in");
    send_report();
    return;
  }

  auto setting = request.ValueObj ? ReadExtendedSetConfig(*request.ValueObj)
                                  : bus::Result<ExtendedSetConfig>(MissingObjectValue());
  if (!setting) {
    logging::Error("<QUIBRouter> parsing cmd.config.extended_set", {{"error", setting.error()}});
    return;
  }

  if (auto minutes = cloud::ParseMinutes(setting->PollTimeMin); !minutes) {
    logging::Error(minutes.error().text());
  } else {
    if (auto st = config_.SetPollTimeMin(*minutes); !st) {
      logging::Error("<QUIBRouter> setting poll time min", {{"error", st.error()}});
    }
    poller_.Reset(*minutes);
  }
  send_report();
}

void QUIBRouter::handle_get_extended_report(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  const ExtendedSetConfig current{config_.GetPollTimeMin()};
  auto response = object_reply("evt.config.extended_report", bus::AsObject(current), request);
  reply_or_log(request, response, "<QUIBRouter> publishing MQTT message");
}

void QUIBRouter::handle_set_log_level(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto text = request.GetStringValue();
  if (!text) {
    logging::Error("<QUIBRouter> parsing cmd.log.set_level", {{"error", text.error()}});
    return;
  }
  const auto level = logging::ParseLevel(*text);
  if (!level) return;
  logging::SetLevel(*level);
  if (auto st = config_.SetLogLevel(*text); !st) {
    logging::Error("<QUIBRouter> setting log level", {{"error", st.error()}});
  }
}

void QUIBRouter::handle_factory_reset(const bus::Message& envelope) {
  lifecycle_.SetConfigState(lifecycle::kConfigNotConfigured);
  lifecycle_.SetAppState(lifecycle::kAppNotConfigured);
  lifecycle_.SetAuthState(lifecycle::kAuthNotAuthenticated);
  const bus::QuibMessage& request = *envelope.Payload;
  const manifest::ButtonActionResponse answer{"cmd.app.factory_reset", "ok", "config", "", ""};
  auto response = object_reply("evt.app.config_action_report", bus::AsObject(answer), request);
  reply_or_log(request, response, "<QUIBRouter> publishing MQTT message");
}

void QUIBRouter::handle_reconnect(const bus::Message& envelope) {
  lifecycle_.SetConfigState(lifecycle::kConfigConfigured);
  const bus::QuibMessage& request = *envelope.Payload;
  const manifest::ButtonActionResponse answer{"cmd.system.reconnect", "ok", "config", "", ""};
  auto response = object_reply("evt.app.config_action_report", bus::AsObject(answer), request);
  reply_or_log(request, response, "<QUIBRouter> publishing MQTT message");
}

void QUIBRouter::handle_uninstall(const bus::Message& envelope) {
  exclude_devices(config_.GetAdaxConfiguration(), *envelope.Payload);
}

}  // namespace adapter
