/*
 * Copies parsed JSON values into typed C++ variables, checking the JSON type before storing. A
 * mismatch throws DecodeError, whose text names what was found (from DescribeValue), the wanted
 * type and, if known, the path of the field. A null leaves strings, booleans and numbers as they
 * were, so defaults set beforehand survive; it empties the optional map and is stored as null in a
 * JSON target.
 */
#include "base/record_decoding.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace base {

// The base class is initialised first, so the message is built before the three strings are moved
// into the members.
DecodeError::DecodeError(std::string found, std::string type, std::string path)
    : std::runtime_error(path.empty()
                             ? "cannot unmarshal " + found + " into a value of type " + type
                             : "cannot unmarshal " + found + " into field " + path + " of type " + type),
      found_(std::move(found)),
      type_(std::move(type)),
      path_(std::move(path)) {}

// Builds a new error with `key` in front, since the message is fixed at construction. Paths grow
// from the inside out: an error at "b" passed through Within("a") reports "a.b".
DecodeError DecodeError::Within(std::string_view key) const {
  std::string path(key);
  if (!path_.empty()) path += "." + path_;
  return DecodeError(found_, type_, std::move(path));
}

// The result points into `object` and is valid only while that member exists. An exact match wins;
// otherwise the first match in the object's key order is taken, so "name" finds "NAME" before
// "Name".
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key, KeyMatch match) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  if (match == KeyMatch::kExact) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoringCase(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string DescribeValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number " + value.dump();
    default: return "value";
  }
}

void DecodeValue(const nlohmann::json& value, std::string& out) {
  if (value.is_null()) return;
  if (!value.is_string()) throw DecodeError(DescribeValue(value), "string");
  out = value.get_ref<const std::string&>();
}

void DecodeValue(const nlohmann::json& value, bool& out) {
  if (value.is_null()) return;
  if (!value.is_boolean()) throw DecodeError(DescribeValue(value), "bool");
  out = value.get<bool>();
}

namespace {
template <typename Int>
void decode_integer(const nlohmann::json& value, Int& out, const char* type) {
  if (value.is_null()) return;
  // Must come before the signed test, because is_number_integer is also true for unsigned values
  // and reading a large one as int64 would change it. For int32, 2147483648 exceeds the maximum
  // 2147483647 and throws.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) throw DecodeError(DescribeValue(value), type);
    out = static_cast<Int>(v);
    return;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      throw DecodeError(DescribeValue(value), type);
    }
    out = static_cast<Int>(v);
    return;
  }
  // Fractions, exponent forms and anything not a number.
  throw DecodeError(DescribeValue(value), type);
}
}  // namespace

void DecodeValue(const nlohmann::json& value, std::int32_t& out) { decode_integer(value, out, "int32"); }
void DecodeValue(const nlohmann::json& value, std::int64_t& out) { decode_integer(value, out, "int64"); }

// Whole numbers are accepted too; those beyond 2^53 may be rounded to the nearest double.
void DecodeValue(const nlohmann::json& value, double& out) {
  if (value.is_null()) return;
  if (!value.is_number()) throw DecodeError(DescribeValue(value), "float64");
  out = value.get<double>();
}

void DecodeValue(const nlohmann::json& value, nlohmann::json& out) {
  if (json::DepthOf(value) > json::kMaxDepth) {
    throw DecodeError(fmt::format("a value nested deeper than {} levels", json::kMaxDepth), "any JSON value");
  }
  out = value;
}

void DecodeValue(const nlohmann::json& value, nlohmann::ordered_json& out) { out = nlohmann::ordered_json(value); }

void DecodeValue(const nlohmann::json& value, std::optional<std::map<std::string, std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_object()) throw DecodeError(DescribeValue(value), "map[string]string");
  if (!out) out.emplace();
  // Entries are merged into a map that is already there, replacing equal keys and keeping the
  // others. A null entry is an error here, unlike in the string overload: {"a": null} throws with
  // path "a". Entries stored before the throw remain.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) throw DecodeError(DescribeValue(it.value()), "string", it.key());
    (*out)[it.key()] = it.value().get<std::string>();
  }
}

}  // namespace base
