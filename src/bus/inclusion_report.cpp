/*
 * Converts inclusion reports, with their nested services and interfaces, to and from JSON through
 * the to_json and from_json functions that nlohmann::json finds by argument type. Writing builds
 * an ordered_json, so keys appear in the order they are assigned here. Reading is lenient about
 * absent and null keys but throws on a value of the wrong type.
 */
#include "bus/inclusion_report.hpp"

namespace bus {
namespace {

// An absent list or map is written as null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // nullptr becomes JSON null, which keeps an absent list apart from an empty one, written as [].
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

// Sets `out` in both branches, so a missing or null key clears whatever value was there before.
template <typename T>
void read_optional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
  } else {
    out = it->get<T>();
  }
}

template <typename T>
void read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing or null key leaves `out` as it was: {"enabled": null} keeps false in a fresh
  // Service, while {"enabled": "yes"} makes get throw.
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Interface& v) {
  j = nlohmann::ordered_json::object();
  j["intf_t"] = v.Type;
  j["msg_t"] = v.MsgType;
  j["val_t"] = v.ValueType;
  j["ver"] = v.Version;
}

void from_json(const nlohmann::json& j, Interface& v) {
  read(j, "intf_t", v.Type);
  read(j, "msg_t", v.MsgType);
  read(j, "val_t", v.ValueType);
  read(j, "ver", v.Version);
}

void to_json(nlohmann::ordered_json& j, const Service& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.Name;
  j["alias"] = v.Alias;
  j["address"] = v.Address;
  j["enabled"] = v.Enabled;
  j["groups"] = or_null(v.Groups);
  j["props"] = or_null(v.Props);
  j["tags"] = or_null(v.Tags);
  j["prop_set_ref"] = v.PropSetReference;
  if (v.Interfaces) {
    // Created before the loop so that an empty list is written as []; without this line it would
    // stay null, the form for an absent list. Each push_back converts its element through the
    // Interface to_json above.
    j["interfaces"] = nlohmann::ordered_json::array();
    for (const auto& i : *v.Interfaces) j["interfaces"].push_back(i);
  } else {
    j["interfaces"] = nullptr;
  }
}

void from_json(const nlohmann::json& j, Service& v) {
  read(j, "name", v.Name);
  read(j, "alias", v.Alias);
  read(j, "address", v.Address);
  read(j, "enabled", v.Enabled);
  read_optional(j, "groups", v.Groups);
  read_optional(j, "props", v.Props);
  read_optional(j, "tags", v.Tags);
  read(j, "prop_set_ref", v.PropSetReference);
  // Each array element goes through the Interface from_json, so one badly typed element makes the
  // whole read throw.
  read_optional(j, "interfaces", v.Interfaces);
}

void to_json(nlohmann::ordered_json& j, const ThingInclusionReport& v) {
  j = nlohmann::ordered_json::object();
  j["integr_id"] = v.IntegrationId;
  j["address"] = v.Address;
  j["type"] = v.Type;
  j["product_hash"] = v.ProductHash;
  j["alias"] = v.Alias;
  j["comm_tech"] = v.CommTechnology;
  j["product_id"] = v.ProductId;
  j["product_name"] = v.ProductName;
  j["manufacturer_id"] = v.ManufacturerId;
  j["device_id"] = v.DeviceId;
  j["hw_ver"] = v.HwVersion;
  j["sw_ver"] = v.SwVersion;
  j["power_source"] = v.PowerSource;
  j["wakeup_interval"] = v.WakeUpInterval;
  j["security"] = v.Security;
  j["tags"] = or_null(v.Tags);
  j["groups"] = or_null(v.Groups);
  j["prop_set"] = or_null(v.PropSets);
  j["tech_specific_props"] = or_null(v.TechSpecificProps);
  if (v.Services) {
    j["services"] = nlohmann::ordered_json::array();
    for (const auto& s : *v.Services) j["services"].push_back(s);
  } else {
    j["services"] = nullptr;
  }
}

// Fields are filled one by one, so a throw on a later key leaves the earlier ones already
// overwritten. Strings are not coerced: a numeric "product_id" throws.
void from_json(const nlohmann::json& j, ThingInclusionReport& v) {
  read(j, "integr_id", v.IntegrationId);
  read(j, "address", v.Address);
  read(j, "type", v.Type);
  read(j, "product_hash", v.ProductHash);
  read(j, "alias", v.Alias);
  read(j, "comm_tech", v.CommTechnology);
  read(j, "product_id", v.ProductId);
  read(j, "product_name", v.ProductName);
  read(j, "manufacturer_id", v.ManufacturerId);
  read(j, "device_id", v.DeviceId);
  read(j, "hw_ver", v.HwVersion);
  read(j, "sw_ver", v.SwVersion);
  read(j, "power_source", v.PowerSource);
  read(j, "wakeup_interval", v.WakeUpInterval);
  read(j, "security", v.Security);
  read_optional(j, "tags", v.Tags);
  read_optional(j, "groups", v.Groups);
  read_optional(j, "prop_set", v.PropSets);
  read_optional(j, "tech_specific_props", v.TechSpecificProps);
  read_optional(j, "services", v.Services);
}

}  // namespace bus
