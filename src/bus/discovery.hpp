#pragma once
// Answers the hub's discovery requests ("pt:j1/mt:cmd/rt:discovery") with an
// "evt.discovery.report" on "pt:j1/mt:evt/rt:discovery" that describes this
// participant as a Resource.
//
//   bus::ServiceDiscoveryResponder d(transport);
//   d.RegisterResource(adapter::GetDiscoveryResource());
//   d.Start();

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bus/message.hpp"

namespace bus {

class MqttTransport;

using StringMap = std::map<std::string, std::string>;

// Information about an app; no fields, written as an empty object.
struct AppInfo {
  bool operator==(const AppInfo&) const = default;
};

struct AdapterInfo {
  std::string FwVersion;                    // "fw_version"
  std::string Technology;                   // "technology"
  std::optional<StringMap> HwDependency;    // "hw_dependency"; null when absent
  std::string NetworkManagementType;        // "network_management_type"
  bool operator==(const AdapterInfo&) const = default;
};

// The description reported on discovery. Every key is written; absent maps
// as null.
struct Resource {
  std::string ResourceName;                 // "resource_name"
  std::string ResourceType;                 // "resource_type"
  std::string ResourceFullName;             // "resource_full_name"
  std::string Description;                  // "description"
  std::string Author;                       // "author"
  std::string Version;                      // "version"
  std::string PackageName;                  // "package_name"
  std::string State;                        // "state"
  bus::AppInfo AppInfo;                     // "app_info"
  bus::AdapterInfo AdapterInfo;             // "adapter_info"
  bool ConfigRequired = false;              // "config_required"
  std::optional<StringMap> Configs;         // "configs"
  std::optional<StringMap> Props;           // "props"
  std::string DocUrl;                       // "doc_url"
  bool IsInstanceConfigurable = false;      // "is_instance_configurable"
  std::string InstanceId;                   // "instance_id"
  bool operator==(const Resource&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AppInfo& v);
void from_json(const nlohmann::json& j, AppInfo& v);
void to_json(nlohmann::ordered_json& j, const AdapterInfo& v);
void from_json(const nlohmann::json& j, AdapterInfo& v);
void to_json(nlohmann::ordered_json& j, const Resource& v);
void from_json(const nlohmann::json& j, Resource& v);

inline constexpr const char* kDiscoveryRequestTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr const char* kDiscoveryReportTopic = "pt:j1/mt:evt/rt:discovery";
inline constexpr const char* kDiscoveryChannel = "discovery-responder";

// Answers every discovery request with one report of the registered
// description, on the transport's delivery thread as the request is decoded:
// the answer is a publication that is not waited for, so no thread of its
// own is needed.
class ServiceDiscoveryResponder {
 public:
  explicit ServiceDiscoveryResponder(MqttTransport& transport);
  // Unregisters the handler; once it returns no answer is running.
  ~ServiceDiscoveryResponder();

  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  // Stores a copy of the description to report.
  void RegisterResource(const Resource& resource);

  // Subscribes the request topic (an error is ignored) and registers the
  // handler with a filter on exactly that topic. Only the first call does
  // anything.
  void Start();

 private:
  // Publishes one discovery report.
  void answer();

  MqttTransport& mqt_;
  std::mutex mu_;  // guards resource_
  Resource resource_;
  bool started_ = false;
};

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& transport);

}  // namespace bus
