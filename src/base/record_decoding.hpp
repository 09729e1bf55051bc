#pragma once
// Decoding JSON onto records, the one way every layer reads a record's keys
// (stored configuration, manifests, hub information, bus and heater cloud
// records). A record is decoded as an overlay:
//   - a key present sets its field, an absent key keeps the current value,
//     keys that match no field are ignored;
//   - keys match a field's key exactly or, failing that, regardless of ASCII
//     letter case (KeyMatch::kAnyCase, the rule of stored and fetched
//     records); bus records match exactly (KeyMatch::kExact);
//   - a list replaces the whole list, a nested record is merged field by
//     field, a map of texts adds its entries to those held;
//   - null leaves a text, number, boolean or record unchanged and empties a
//     list or a map; a field that holds any JSON value takes null as a value;
//   - a JSON value of the wrong type for a field is an error (fields decoded
//     before it stay applied); integers are strict: a fraction or an
//     out-of-range number is an error.
//
// The helpers throw DecodeError while a document is decoded; the function
// that started the decoding catches it and returns an Error.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// `what()` reads "cannot unmarshal <found> into field <path> of type <type>",
// or "... into a value of type <type>" at the top level.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string found, std::string type, std::string path = {});
  const std::string& found() const { return found_; }
  const std::string& type() const { return type_; }
  const std::string& path() const { return path_; }
  // The same error one level further out: "key.path".
  DecodeError Within(std::string_view key) const;

 private:
  std::string found_;
  std::string type_;
  std::string path_;
};

enum class KeyMatch {
  kAnyCase,  // an exact match first, else a member whose name equals the key regardless of ASCII letter case
  kExact,    // only a member named exactly so
};

// The member of `object` named `key` as `match` says. nullptr when there is
// none or `object` is not an object.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key,
                              KeyMatch match = KeyMatch::kAnyCase);

// Name of a JSON value's kind for error texts: "number 21.5", "string", ...
std::string DescribeValue(const nlohmann::json& value);

// Decoding of one JSON value onto one field.
void DecodeValue(const nlohmann::json& value, std::string& out);
void DecodeValue(const nlohmann::json& value, bool& out);
void DecodeValue(const nlohmann::json& value, std::int32_t& out);
void DecodeValue(const nlohmann::json& value, std::int64_t& out);
void DecodeValue(const nlohmann::json& value, double& out);
// Any JSON value, null included, taken as it stands. Copying recurses once
// per level, so a value nested deeper than json::kMaxDepth is refused.
void DecodeValue(const nlohmann::json& value, nlohmann::json& out);
// Any JSON value, null included, in key order as read.
void DecodeValue(const nlohmann::json& value, nlohmann::ordered_json& out);
// A map of texts: an object adds its entries to those held (every value must
// be a text, null included); null empties it.
void DecodeValue(const nlohmann::json& value, std::optional<std::map<std::string, std::string>>& out);

// A type that provides `void DecodeRecord(const nlohmann::json& object, T& out)`
// beside it (found by argument-dependent lookup), decoding the members of an
// object onto `out` with DecodeField.
template <typename T>
concept DecodableRecord = std::is_class_v<T> && requires(const nlohmann::json& j, T& out) { DecodeRecord(j, out); };

template <DecodableRecord T>
void DecodeValue(const nlohmann::json& value, T& out);

// A list that remembers whether it was absent/null (nullopt) or [].
template <typename T>
void DecodeValue(const nlohmann::json& value, std::optional<std::vector<T>>& out);

// How DecodeField finds its key and names a record of the wrong type.
struct FieldRules {
  KeyMatch keys = KeyMatch::kAnyCase;
  // The type a value that is not an object is refused as, for a record field.
  std::string_view record_type = "object";
};

// Decodes object[key] (found as `rules.keys` says) onto `field` when present.
template <typename T>
void DecodeField(const nlohmann::json& object, std::string_view key, T& field, const FieldRules& rules = {}) {
  const nlohmann::json* value = FindKey(object, key, rules.keys);
  if (value == nullptr) return;
  try {
    if constexpr (DecodableRecord<T>) {
      if (!value->is_null() && !value->is_object()) {
        throw DecodeError(DescribeValue(*value), std::string(rules.record_type));
      }
    }
    DecodeValue(*value, field);
  } catch (const DecodeError& e) {
    throw e.Within(key);
  }
}

template <DecodableRecord T>
void DecodeValue(const nlohmann::json& value, T& out) {
  if (value.is_null()) return;
  if (!value.is_object()) throw DecodeError(DescribeValue(value), "object");
  DecodeRecord(value, out);
}

template <typename T>
void DecodeValue(const nlohmann::json& value, std::optional<std::vector<T>>& out) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_array()) throw DecodeError(DescribeValue(value), "list");
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    DecodeValue(element, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// A list written as null when absent, [] when present and empty.
template <typename T>
nlohmann::ordered_json EncodeList(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : *list) array.push_back(item);
  return array;
}

}  // namespace base
