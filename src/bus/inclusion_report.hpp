#pragma once
// The shared records carried by thing inclusion reports. Every key is always
// written; absent lists and maps are written as null.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bus {

// One message that a service accepts ("in") or emits ("out").
struct Interface {
  std::string Type{};       // "intf_t"
  std::string MsgType{};    // "msg_t"
  std::string ValueType{};  // "val_t"
  std::string Version{};    // "ver"

  bool operator==(const Interface&) const = default;
};

// One service of a thing.
struct Service {
  std::string Name{};                                              // "name"
  std::string Alias{};                                             // "alias"
  std::string Address{};                                           // "address"
  bool Enabled = false;                                          // "enabled"
  std::optional<std::vector<std::string>> Groups{};                // "groups"
  std::optional<std::map<std::string, nlohmann::json>> Props{};    // "props"
  std::optional<std::vector<std::string>> Tags{};                  // "tags"
  std::string PropSetReference{};                                  // "prop_set_ref"
  std::optional<std::vector<Interface>> Interfaces{};              // "interfaces"

  bool operator==(const Service&) const = default;
};

// The value of an inclusion report.
struct ThingInclusionReport {
  std::string IntegrationId{};   // "integr_id"
  std::string Address{};         // "address"
  std::string Type{};            // "type"
  std::string ProductHash{};     // "product_hash"
  std::string Alias{};           // "alias"
  std::string CommTechnology{};  // "comm_tech"
  std::string ProductId{};       // "product_id"
  std::string ProductName{};     // "product_name"
  std::string ManufacturerId{};  // "manufacturer_id"
  std::string DeviceId{};        // "device_id"
  std::string HwVersion{};       // "hw_ver"
  std::string SwVersion{};       // "sw_ver"
  std::string PowerSource{};     // "power_source"
  std::string WakeUpInterval{};  // "wakeup_interval"
  std::string Security{};        // "security"
  std::optional<std::vector<std::string>> Tags{};                                           // "tags"
  std::optional<std::vector<std::string>> Groups{};                                         // "groups"
  std::optional<std::map<std::string, std::map<std::string, nlohmann::json>>> PropSets{};  // "prop_set"
  std::optional<std::map<std::string, std::string>> TechSpecificProps{};                    // "tech_specific_props"
  std::optional<std::vector<Service>> Services{};                                           // "services"

  bool operator==(const ThingInclusionReport&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Interface& v);
void to_json(nlohmann::ordered_json& j, const Service& v);
void to_json(nlohmann::ordered_json& j, const ThingInclusionReport& v);

// Decodes an object onto an interface as an overlay (base/record_decoding.hpp,
// keys matched regardless of case, as an app manifest lists them); throws
// DecodeError on a value of the wrong type.
void DecodeRecord(const nlohmann::json& object, Interface& out);

}  // namespace bus
