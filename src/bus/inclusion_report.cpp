/*
 * Writes inclusion reports as JSON and reads back the interface record. The conversions nest: a
 * report converts its services, and each service converts its interfaces through the overloads
 * here. Each conversion starts from a fresh object and adds its keys in a fixed order, which
 * ordered_json preserves in the output.
 */
#include "bus/inclusion_report.hpp"

#include "base/record_decoding.hpp"

namespace bus {
namespace {

// An absent list or map is written as null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // An empty but present list is not absent: it is written as [], and an empty map as {}.
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Interface& v) {
  j = nlohmann::ordered_json::object();
  j["intf_t"] = v.Type;
  j["msg_t"] = v.MsgType;
  j["val_t"] = v.ValueType;
  j["ver"] = v.Version;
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
    // The array is created before the loop so that a present list with no interfaces comes out as
    // [] and not as null.
    j["interfaces"] = nlohmann::ordered_json::array();
    for (const auto& i : *v.Interfaces) j["interfaces"].push_back(i);
  } else {
    j["interfaces"] = nullptr;
  }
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
    // As with interfaces, null and [] differ. A report holding one default Service gives a
    // one-element array whose element has "interfaces" as null.
    j["services"] = nlohmann::ordered_json::array();
    for (const auto& s : *v.Services) j["services"].push_back(s);
  } else {
    j["services"] = nullptr;
  }
}

// Passes no field rules, so the decoder's defaults apply, unlike the discovery records, which ask
// for exact keys.
void DecodeRecord(const nlohmann::json& object, Interface& out) {
  base::DecodeField(object, "intf_t", out.Type);
  base::DecodeField(object, "msg_t", out.MsgType);
  base::DecodeField(object, "val_t", out.ValueType);
  base::DecodeField(object, "ver", out.Version);
}

}  // namespace bus
