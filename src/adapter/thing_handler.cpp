// Announcing and withdrawing heater things: sync, the inclusion report of one
// stored device, and delete.

#include <fmt/format.h>

#include "adapter/router.hpp"
#include "bus/logger.hpp"
#include "cloud/walk.hpp"

namespace adapter {

bus::Status QUIBRouter::publish_inclusion_report(std::string_view device, std::string_view name) {
  auto msg = bus::NewMessage("evt.thing.inclusion_report", "adax", "object",
                             bus::AsObject(network_.MakeInclusionReport(device, name)));
  auto address = AdapterEventAddress();
  return transport_.Publish(address, msg);
}

bool QUIBRouter::include_devices(const cloud::ConfigurationResponse& configuration) {
  return cloud::ForEachDevice(configuration, [&](const auto&, const auto&, const cloud::ConfigurationDevice& device) {
    if (auto st = publish_inclusion_report(cloud::ThingAddress(device.ID), device.Name); !st) {
      logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
      return false;
    }
    logging::Info(fmt::format("<QUIBRouter> sent inclusing report for device ID: {}, device name: {}", device.ID,
                              device.Name));
    return true;
  });
}

void QUIBRouter::handle_sync(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;

  // After a logout the stored user is -1; the cloud is asked for it all the same.
  auto configuration = client_.GetConfiguration(config_.GetUserID());
  if (!configuration) {
    logging::Error("<QUIBRouter> getting configuration", {{"error", configuration.error()}});
    return;
  }
  auto state = client_.GetState(config_.GetUserID());
  if (!state) {
    logging::Error("<QUIBRouter> getting state", {{"error", state.error()}});
    return;
  }

  manifest::ButtonActionResponse answer{"cmd.system.sync", "ok", "reload", "", ""};
  auto send_answer = [&]() -> bool {
    auto response = object_reply("evt.app.config_action_report", bus::AsObject(answer), request);
    if (auto st = transport_.RespondToRequest(request, response); !st) {
      logging::Error("<QUIBRouter> responding to MQTT request", {{"error", st.error()}});
      return false;
    }
    return true;
  };

  if (!configuration->IsValid()) {
    logging::Error("<QUIBRouter> invalid configuration. skipping");
    answer.OperationStatus = "error";
    send_answer();
    return;
  }
  if (!include_devices(*configuration)) return;
  processor_.ProcessFirst(*state);
  if (send_answer()) logging::Info("<QUIBRouter> devices synced");
}

void QUIBRouter::handle_get_inclusion_report(const bus::Message& envelope) {
  auto asked = envelope.Payload->GetStringValue();
  if (!asked) {
    logging::Error("<QUIBRouter> parsing cmd.thing.get_inclusion_report", {{"error", asked.error()}});
    return;
  }
  const cloud::ConfigurationResponse stored = config_.GetAdaxConfiguration();
  cloud::ForEachDevice(stored, [&](const auto&, const auto&, const cloud::ConfigurationDevice& device) {
    const std::string id = cloud::ThingAddress(device.ID);
    if (id != *asked) return true;
    if (auto st = publish_inclusion_report(id, device.Name); !st) {
      logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    }
    return true;
  });
}

void QUIBRouter::handle_thing_delete(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto members = request.GetStrMapValue();
  if (!members) {
    logging::Error("<QUIBRouter> parsing cmd.thing.delete payload", {{"error", members.error()}});
    return;
  }
  const auto it = (*members)->find("address");
  if (it == (*members)->end()) {
    logging::Error("<QUIBRouter> invalid device address");
    return;
  }
  // The address goes out as received: the hub may hold things the stored
  // configuration no longer lists.
  const std::string address = it->second;
  if (auto st = publish_exclusion_report(address, request); !st) {
    logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    return;
  }
  logging::Info("<QUIBRouter> sent exclusion report for device ID: " + address);
}

}  // namespace adapter
