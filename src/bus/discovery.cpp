/*
 * Turns the discovery records into JSON and back, and answers discovery requests with the
 * registered description. Start subscribes to the request topic and registers a handler whose
 * filter admits that topic. Each request the handler gets leads to answer(), which copies the
 * stored Resource under the mutex, converts it with the to_json functions here and publishes it.
 * The destructor takes the handler away again, since the handler holds a bare pointer to the
 * responder.
 */
#include "bus/discovery.hpp"

#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "base/record_decoding.hpp"
#include "bus/mqtt_transport.hpp"

namespace bus {
namespace {

// Discovery records match their keys exactly.
const base::FieldRules kExactKeys{.keys = base::KeyMatch::kExact};

// Keeps "absent" apart from "empty": no map gives null, while a map without entries gives {}. The
// explicit object() is what makes the second case work, because a default-constructed JSON value
// is itself null.
nlohmann::ordered_json optional_map(const std::optional<StringMap>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AppInfo&) { j = nlohmann::ordered_json::object(); }
void from_json(const nlohmann::json&, AppInfo&) {}

// The order of the assignments is the order of the keys in the output, since ordered_json keeps
// insertion order; moving a line changes the text that is sent.
void to_json(nlohmann::ordered_json& j, const AdapterInfo& v) {
  j = nlohmann::ordered_json::object();
  j["fw_version"] = v.FwVersion;
  j["technology"] = v.Technology;
  j["hw_dependency"] = optional_map(v.HwDependency);
  j["network_management_type"] = v.NetworkManagementType;
}

void from_json(const nlohmann::json& j, AdapterInfo& v) {
  base::DecodeField(j, "fw_version", v.FwVersion, kExactKeys);
  base::DecodeField(j, "technology", v.Technology, kExactKeys);
  base::DecodeField(j, "hw_dependency", v.HwDependency, kExactKeys);
  base::DecodeField(j, "network_management_type", v.NetworkManagementType, kExactKeys);
}

// The nested app_info and adapter_info are converted by their own to_json overloads, found by
// argument type. A default Resource therefore still yields every key, with empty texts, false
// flags, "app_info" as {} and "configs" and "props" as null.
void to_json(nlohmann::ordered_json& j, const Resource& v) {
  j = nlohmann::ordered_json::object();
  j["resource_name"] = v.ResourceName;
  j["resource_type"] = v.ResourceType;
  j["resource_full_name"] = v.ResourceFullName;
  j["description"] = v.Description;
  j["author"] = v.Author;
  j["version"] = v.Version;
  j["package_name"] = v.PackageName;
  j["state"] = v.State;
  j["app_info"] = v.AppInfo;
  j["adapter_info"] = v.AdapterInfo;
  j["config_required"] = v.ConfigRequired;
  j["configs"] = optional_map(v.Configs);
  j["props"] = optional_map(v.Props);
  j["doc_url"] = v.DocUrl;
  j["is_instance_configurable"] = v.IsInstanceConfigurable;
  j["instance_id"] = v.InstanceId;
}

void from_json(const nlohmann::json& j, Resource& v) {
  base::DecodeField(j, "resource_name", v.ResourceName, kExactKeys);
  base::DecodeField(j, "resource_type", v.ResourceType, kExactKeys);
  base::DecodeField(j, "resource_full_name", v.ResourceFullName, kExactKeys);
  base::DecodeField(j, "description", v.Description, kExactKeys);
  base::DecodeField(j, "author", v.Author, kExactKeys);
  base::DecodeField(j, "version", v.Version, kExactKeys);
  base::DecodeField(j, "package_name", v.PackageName, kExactKeys);
  base::DecodeField(j, "state", v.State, kExactKeys);
  // AppInfo has no fields: whatever "app_info" holds sets nothing. The
  // adapter's information is merged in when "adapter_info" is an object.
  if (const nlohmann::json* info = base::FindKey(j, "adapter_info", base::KeyMatch::kExact)) from_json(*info, v.AdapterInfo);
  base::DecodeField(j, "config_required", v.ConfigRequired, kExactKeys);
  base::DecodeField(j, "configs", v.Configs, kExactKeys);
  base::DecodeField(j, "props", v.Props, kExactKeys);
  base::DecodeField(j, "doc_url", v.DocUrl, kExactKeys);
  base::DecodeField(j, "is_instance_configurable", v.IsInstanceConfigurable, kExactKeys);
  base::DecodeField(j, "instance_id", v.InstanceId, kExactKeys);
}

ServiceDiscoveryResponder::ServiceDiscoveryResponder(MqttTransport& transport) : mqt_(transport) {}

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& transport) {
  return std::make_unique<ServiceDiscoveryResponder>(transport);
}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() {
  // Needed only after Start, which is the one place that registers the channel. It runs in the
  // destructor body, while mu_ and resource_, which a running answer uses, still exist.
  if (started_) mqt_.UnregisterChannel(kDiscoveryChannel);
}

void ServiceDiscoveryResponder::RegisterResource(const Resource& resource) {
  std::lock_guard lk(mu_);
  resource_ = resource;
}

void ServiceDiscoveryResponder::Start() {
  if (started_) return;
  // Set before subscribing, so a failed subscription is not tried again by a second Start, and the
  // destructor still unregisters the handler.
  started_ = true;
  // A failed subscription is logged by the transport; the handler is
  // registered all the same.
  (void)mqt_.Subscribe(kDiscoveryRequestTopic);
  mqt_.RegisterHandler(
      kDiscoveryChannel, [this](const std::shared_ptr<Message>&) { base::RunStep("<discovery>", [&] { answer(); }); },
      QuibFilter{kDiscoveryRequestTopic, "*", "*"});
}

void ServiceDiscoveryResponder::answer() {
  // Whatever the request holds, even nothing decodable, it gets one report.
  base::logging::Debug("New responder request");
  Resource resource;
  {
    // The lock covers only the copy. Building and publishing the report run without it, so a slow
    // publication never blocks RegisterResource, and a description replaced meanwhile shows up in
    // the next report.
    std::lock_guard lk(mu_);
    resource = resource_;
  }
  // No request is passed to NewMessage, so the report's correlation id stays empty.
  QuibMessage report = NewMessage("evt.discovery.report", "system", "object", AsObject(resource));
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  if (auto st = mqt_.Publish(addr, report); !st) {
    base::logging::Debug("New responder request: report not sent", {{"error", st.error()}});
  }
}

}  // namespace bus
