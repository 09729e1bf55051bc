// Announcing and withdrawing heater things: sync, the inclusion report of one
// stored device, and delete.

#include "adapter/thing_handler.hpp"

#include <fmt/format.h>

#include <string>

#include "adapter/reply_rule.hpp"
#include "base/logger.hpp"
#include "cloud/reports.hpp"
#include "cloud/walk.hpp"
#include "framework/manifest.hpp"

namespace adapter {

ThingHandler::ThingHandler(bus::Publisher& publisher, Service& config, cloud::Client& client,
                           cloud::Processor& processor)
    : publisher_(publisher), config_(config), client_(client), processor_(processor) {}

base::Status ThingHandler::publish_inclusion_report(std::string_view device, std::string_view name) {
  auto msg = bus::NewMessage("evt.thing.inclusion_report", cloud::kAdapterName, "object",
                             bus::AsObject(network_.MakeInclusionReport(device, name)));
  auto address = AdapterEventAddress();
  return publisher_.Publish(address, msg);
}

bool ThingHandler::IncludeDevices(const cloud::ConfigurationResponse& configuration) {
  return cloud::ForEachDevice(configuration, [&](const auto&, const auto&, const cloud::ConfigurationDevice& device) {
    if (auto st = publish_inclusion_report(cloud::ThingAddress(device.ID), device.Name); !st) {
      base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
      return false;
    }
    base::logging::Info(fmt::format("<QUIBRouter> sent inclusing report for device ID: {}, device name: {}", device.ID,
                              device.Name));
    return true;
  });
}

void ThingHandler::HandleSync(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;

  // After a logout the stored user is -1; the cloud is asked for it all the same.
  auto configuration = cloud::FetchAndStoreConfiguration(client_, config_);
  if (!configuration) {
    base::logging::Error("<QUIBRouter> getting configuration", {{"error", configuration.error()}});
    return;
  }
  auto state = client_.GetState(config_.GetUserID());
  if (!state) {
    base::logging::Error("<QUIBRouter> getting state", {{"error", state.error()}});
    return;
  }

  manifest::ButtonActionResponse answer{"cmd.system.sync", "ok", "reload", "", ""};
  auto send_answer = [&]() -> bool {
    auto response = ObjectReply("evt.app.config_action_report", bus::AsObject(answer), request);
    if (auto st = publisher_.RespondToRequest(request, response); !st) {
      base::logging::Error("<QUIBRouter> responding to MQTT request", {{"error", st.error()}});
      return false;
    }
    return true;
  };

  if (!configuration->IsValid()) {
    base::logging::Error("<QUIBRouter> invalid configuration. skipping");
    answer.OperationStatus = "error";
    send_answer();
    return;
  }
  if (!IncludeDevices(*configuration)) return;
  processor_.ProcessFirst(*state);
  if (send_answer()) base::logging::Info("<QUIBRouter> devices synced");
}

void ThingHandler::HandleGetInclusionReport(const bus::Message& envelope) {
  auto asked = envelope.Payload->GetStringValue();
  if (!asked) {
    base::logging::Error("<QUIBRouter> parsing cmd.thing.get_inclusion_report", {{"error", asked.error()}});
    return;
  }
  const cloud::ConfigurationResponse stored = config_.GetAdaxConfiguration();
  cloud::ForEachDevice(stored, [&](const auto&, const auto&, const cloud::ConfigurationDevice& device) {
    const std::string id = cloud::ThingAddress(device.ID);
    if (id != *asked) return true;
    if (auto st = publish_inclusion_report(id, device.Name); !st) {
      base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    }
    return true;
  });
}

void ThingHandler::HandleDelete(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto members = request.GetStrMapValue();
  if (!members) {
    base::logging::Error("<QUIBRouter> parsing cmd.thing.delete payload", {{"error", members.error()}});
    return;
  }
  const auto it = (*members)->find("address");
  if (it == (*members)->end()) {
    base::logging::Error("<QUIBRouter> invalid device address");
    return;
  }
  // The address goes out as received: the hub may hold things the stored
  // configuration no longer lists.
  const std::string address = it->second;
  if (auto st = publish_exclusion_report(address, request); !st) {
    base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    return;
  }
  base::logging::Info("<QUIBRouter> sent exclusion report for device ID: " + address);
}

base::Status ThingHandler::publish_exclusion_report(std::string_view device, const bus::QuibMessage& request) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["address"] = std::string(device);
  auto msg = ObjectReply("evt.thing.exclusion_report", bus::ObjectValue{std::move(value)}, request);
  auto address = AdapterEventAddress();
  return publisher_.Publish(address, msg);
}

void ThingHandler::ExcludeDevices(const cloud::ConfigurationResponse& configuration, const bus::QuibMessage& request) {
  cloud::ForEachDevice(configuration, [&](const auto&, const auto&, const cloud::ConfigurationDevice& device) {
    if (auto st = publish_exclusion_report(cloud::ThingAddress(device.ID), request); !st) {
      base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
    } else {
      base::logging::Info(fmt::format("<QUIBRouter> sent exclusion report for device ID: {}, device name: {}", device.ID,
                                device.Name));
    }
    return true;
  });
}

}  // namespace adapter
