/*
 * Converts the discovery records to and from JSON and answers each discovery request with the
 * registered description. RegisterResource stores the description, Start hooks a handler into the
 * transport, and the handler calls answer, which copies the description and publishes it as a
 * report. The description is shared between the registering thread and the handler, so both reach
 * it under the mutex. The transport is held by reference and must outlive the responder, whose
 * destructor still calls it.
 */
#include "bus/discovery.hpp"

#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "bus/mqtt_transport.hpp"

namespace bus {
namespace {

// A missing or null key leaves `out` as it was, so reading into a filled record keeps its old
// value. A value of the wrong type throws from the JSON library.
template <typename T>
void get_if_present(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Unlike get_if_present, a missing or null key clears `out`, so no earlier map survives the read.
template <typename T>
void get_optional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
  } else {
    out = it->get<T>();
  }
}

// Keeps absent and empty apart: no map becomes null, an empty map becomes {}.
nlohmann::ordered_json optional_map(const std::optional<StringMap>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}

}  // namespace

// The explicit object matters: a default JSON value would be written as null instead of {}.
void to_json(nlohmann::ordered_json& j, const AppInfo&) { j = nlohmann::ordered_json::object(); }
void from_json(const nlohmann::json&, AppInfo&) {}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the text.
void to_json(nlohmann::ordered_json& j, const AdapterInfo& v) {
  j = nlohmann::ordered_json::object();
  j["fw_version"] = v.FwVersion;
  j["technology"] = v.Technology;
  j["hw_dependency"] = optional_map(v.HwDependency);
  j["network_management_type"] = v.NetworkManagementType;
}

void from_json(const nlohmann::json& j, AdapterInfo& v) {
  get_if_present(j, "fw_version", v.FwVersion);
  get_if_present(j, "technology", v.Technology);
  get_optional(j, "hw_dependency", v.HwDependency);
  get_if_present(j, "network_management_type", v.NetworkManagementType);
}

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
  get_if_present(j, "resource_name", v.ResourceName);
  get_if_present(j, "resource_type", v.ResourceType);
  get_if_present(j, "resource_full_name", v.ResourceFullName);
  get_if_present(j, "description", v.Description);
  get_if_present(j, "author", v.Author);
  get_if_present(j, "version", v.Version);
  get_if_present(j, "package_name", v.PackageName);
  get_if_present(j, "state", v.State);
  get_if_present(j, "app_info", v.AppInfo);
  get_if_present(j, "adapter_info", v.AdapterInfo);
  get_if_present(j, "config_required", v.ConfigRequired);
  get_optional(j, "configs", v.Configs);
  get_optional(j, "props", v.Props);
  get_if_present(j, "doc_url", v.DocUrl);
  get_if_present(j, "is_instance_configurable", v.IsInstanceConfigurable);
  get_if_present(j, "instance_id", v.InstanceId);
}

ServiceDiscoveryResponder::ServiceDiscoveryResponder(MqttTransport& transport) : mqt_(transport) {}

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& transport) {
  return std::make_unique<ServiceDiscoveryResponder>(transport);
}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() {
  // Without a Start there is no handler to take away. After one, the handler holds `this` and must
  // be gone before the members are.
  if (started_) mqt_.UnregisterChannel(kDiscoveryChannel);
}

void ServiceDiscoveryResponder::RegisterResource(const Resource& resource) {
  // May be called before or after Start; the next answer uses the new description. Until the first
  // call, a default Resource is reported.
  std::lock_guard lk(mu_);
  resource_ = resource;
}

void ServiceDiscoveryResponder::Start() {
  // The flag is not covered by mu_, so Start must not run at the same time as another Start or the
  // destructor.
  if (started_) return;
  started_ = true;
  // A failed subscription is logged by the transport; the handler is
  // registered all the same.
  (void)mqt_.Subscribe(kDiscoveryRequestTopic);
  mqt_.RegisterHandler(
      kDiscoveryChannel, [this](const std::shared_ptr<Message>&) { RunStep("<discovery>", [&] { answer(); }); },
      QuibFilter{kDiscoveryRequestTopic, "*", "*"});
}

void ServiceDiscoveryResponder::answer() {
  // Whatever the request holds, even nothing decodable, it gets one report.
  logging::Debug("New responder request");
  Resource resource;
  {
    // The lock is held for the copy only, so a report never mixes two descriptions and publishing
    // does not hold up RegisterResource.
    std::lock_guard lk(mu_);
    resource = resource_;
  }
  QuibMessage report = NewMessage("evt.discovery.report", "system", "object", AsObject(resource));
  // PayloadType stays empty because Address::Serialize fills in "j1", which gives
  // "pt:j1/mt:evt/rt:discovery".
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  // A failed report is logged and dropped, not retried; the next request builds a new one.
  if (auto st = mqt_.Publish(addr, report); !st) {
    logging::Debug("New responder request: report not sent", {{"error", st.error()}});
  }
}

}  // namespace bus
