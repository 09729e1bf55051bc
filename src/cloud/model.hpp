#pragma once
// Records of the heater cloud: what the adapter sends (requests) and reads
// (responses). The same records are kept in the adapter's configuration
// ("configuration" and "state").
//
// Units: temperatures and targets in hundredths of a degree Celsius (2150 is
// 21.5 °C), energy in watt-hours.
//
// JSON: keys in declared order; integers are 32-bit and strict when read (a
// fraction or an out-of-range number fails the whole read), the two time
// stamps 64-bit; lists are std::optional<std::vector<...>>: absent or null is
// nullopt and written as null, [] stays [] (both count as empty); the control
// request's double is written in its shortest form (2150, not 2150.0). Keys
// that match no field are ignored. Writing goes through base::json::Write.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "base/record_decoding.hpp"

namespace cloud {

template <typename T>
using List = std::optional<std::vector<T>>;

// The number of elements of a list; absent counts as empty.
template <typename T>
std::size_t Count(const List<T>& list) {
  return list ? list->size() : 0;
}

// --- Requests ---------------------------------------------------------------

struct ConfigurationRequest {
  List<std::int32_t> UserIDs;  // "userIds"
  bool operator==(const ConfigurationRequest&) const = default;
};

struct StateRequest {
  List<std::int32_t> UserIDs;     // "userIds"
  bool WithTemperatures = false;  // "withTemperatures"
  bool WithPowerUsage = false;    // "withPowerUsage"
  bool operator==(const StateRequest&) const = default;
};

struct ControlRoom {
  std::int32_t ID = 0;             // "id"
  double TargetTemperature = 0.0;  // "targetTemperature", degrees × 100, not rounded
  bool operator==(const ControlRoom&) const = default;
};

struct ControlHome {
  std::int32_t ID = 0;      // "id"
  List<ControlRoom> Rooms;  // "rooms"
  bool operator==(const ControlHome&) const = default;
};

struct ControlUser {
  std::int32_t ID = 0;      // "id"
  List<ControlHome> Homes;  // "homes"
  bool operator==(const ControlUser&) const = default;
};

struct ControlRequest {
  List<ControlUser> Users;  // "users"
  bool operator==(const ControlRequest&) const = default;
};

// --- Responses --------------------------------------------------------------

struct UsersResponse {
  std::int32_t UserID = 0;  // "id"
  bool operator==(const UsersResponse&) const = default;
};

struct ConfigurationDevice {
  std::int32_t ID = 0;           // "id"
  std::string Name;              // "name"
  std::string Type;              // "type"
  std::int32_t PowerRating = 0;  // "powerRating"
  bool operator==(const ConfigurationDevice&) const = default;
};

struct ConfigurationRoom {
  std::int32_t ID = 0;                // "id"
  std::string Name;                   // "name"
  List<ConfigurationDevice> Devices;  // "devices"
  bool operator==(const ConfigurationRoom&) const = default;
};

struct ConfigurationHome {
  std::int32_t ID = 0;            // "id"
  std::string Name;               // "name"
  List<ConfigurationRoom> Rooms;  // "rooms"
  bool operator==(const ConfigurationHome&) const = default;
};

struct ConfigurationUser {
  std::int32_t ID = 0;            // "id"
  std::string Status;             // "status"
  List<ConfigurationHome> Homes;  // "homes"
  bool operator==(const ConfigurationUser&) const = default;
};

struct ConfigurationResponse {
  List<ConfigurationUser> Users;  // "users"

  // Exactly one user (an absent list counts as none).
  bool IsValid() const;
  bool operator==(const ConfigurationResponse&) const = default;
};

// The energy figures of one device ("powerUsage").
struct PowerUsageData {
  std::int64_t TimeFrom = 0;  // "timeFrom"
  std::int64_t TimeTo = 0;    // "timeTo"
  std::int32_t Energy = 0;    // "energy", watt-hours
  bool operator==(const PowerUsageData&) const = default;
};

struct StateDevice {
  std::int32_t ID = 0;        // "id"
  PowerUsageData PowerUsage;  // "powerUsage"
  bool Online = false;        // "online"
  bool operator==(const StateDevice&) const = default;
};

struct StateRoom {
  std::int32_t ID = 0;                 // "id"
  bool HeatingEnabled = false;         // "heatingEnabled"
  std::int32_t TargetTemperature = 0;  // "targetTemperature", hundredths of °C
  std::int32_t Temperature = 0;        // "temperature", hundredths of °C
  List<StateDevice> Devices;           // "devices"
  bool operator==(const StateRoom&) const = default;
};

struct StateHome {
  std::int32_t ID = 0;    // "id"
  List<StateRoom> Rooms;  // "rooms"
  bool operator==(const StateHome&) const = default;
};

struct StateUser {
  std::int32_t Id = 0;    // "id"
  std::string Status;     // "status"
  List<StateHome> Homes;  // "homes"
  bool operator==(const StateUser&) const = default;
};

// What GetByDeviceID finds: the home (with its whole room list), the room and
// the device; all zero and Found false when nothing matches.
struct DeviceLookup {
  StateHome Home;
  StateRoom Room;
  StateDevice Device;
  bool Found = false;
};

struct StateResponse {
  List<StateUser> Users;  // "users"

  // Exactly one user (an absent list counts as none).
  bool IsValid() const;

  // Finds the device whose ID is `device_id` read as a base-10 integer (an
  // optional sign, then digits, leading zeros allowed, nothing else), walking
  // the only user's homes, rooms and devices in list order; the first match
  // wins. Not found when the text does not parse or the state does not hold
  // exactly one user.
  DeviceLookup GetByDeviceID(std::string_view device_id) const;

  bool operator==(const StateResponse&) const = default;
};

// Parses `text` as a base-10 32-bit device ID, as GetByDeviceID does.
std::optional<std::int32_t> ParseDeviceID(std::string_view text);

// --- JSON -------------------------------------------------------------------
// to_json writes the record's keys in declared order. DecodeRecord decodes an
// object onto an existing record as an overlay (base::DecodeField rules);
// from_json does the same and throws base::DecodeError on a bad value.

#define ADAX_CLOUD_RECORD_JSON(T)                                  \
  void to_json(nlohmann::ordered_json& j, const T& v);             \
  void DecodeRecord(const nlohmann::json& j, T& v);                \
  inline void from_json(const nlohmann::json& j, T& v) {           \
    if (!j.is_object())                                            \
      throw base::DecodeError(base::DescribeValue(j), #T);   \
    DecodeRecord(j, v);                                            \
  }

ADAX_CLOUD_RECORD_JSON(ConfigurationRequest)
ADAX_CLOUD_RECORD_JSON(StateRequest)
ADAX_CLOUD_RECORD_JSON(ControlRoom)
ADAX_CLOUD_RECORD_JSON(ControlHome)
ADAX_CLOUD_RECORD_JSON(ControlUser)
ADAX_CLOUD_RECORD_JSON(ControlRequest)
ADAX_CLOUD_RECORD_JSON(UsersResponse)
ADAX_CLOUD_RECORD_JSON(ConfigurationDevice)
ADAX_CLOUD_RECORD_JSON(ConfigurationRoom)
ADAX_CLOUD_RECORD_JSON(ConfigurationHome)
ADAX_CLOUD_RECORD_JSON(ConfigurationUser)
ADAX_CLOUD_RECORD_JSON(ConfigurationResponse)
ADAX_CLOUD_RECORD_JSON(PowerUsageData)
ADAX_CLOUD_RECORD_JSON(StateDevice)
ADAX_CLOUD_RECORD_JSON(StateRoom)
ADAX_CLOUD_RECORD_JSON(StateHome)
ADAX_CLOUD_RECORD_JSON(StateUser)
ADAX_CLOUD_RECORD_JSON(StateResponse)

#undef ADAX_CLOUD_RECORD_JSON

// The heater cloud's text with every invalid UTF-8 byte replaced by U+FFFD
// and every \uD800-\uDFFF escape inside a string that is not part of a
// high-low pair replaced by \uFFFD; `replaced` counts the replacements. The
// JSON parser refuses both, and one odd byte in a heater's name must not
// make the whole answer unreadable.
struct RepairedText {
  std::string text;
  std::size_t replaced = 0;
};
RepairedText RepairUtf8(std::string_view text);

// Parses an answer of the heater cloud: repaired as above (with one warning
// in the log per answer that needed it), then read with the depth and
// completeness bounds of base::json::Parse.
base::Result<nlohmann::json> ParseAnswer(std::string_view text);

// Reads a whole record from a JSON text (an HTTP body). `null` reads as an
// empty record. Fails on text that is not JSON, nesting deeper than
// base::json::kMaxDepth, a top level that is neither an object nor null, or a
// bad field value.
template <typename T>
base::Result<T> ReadJson(std::string_view text) {
  auto document = ParseAnswer(text);
  if (!document) return document.error();
  T record{};
  if (document->is_null()) return record;
  try {
    from_json(*document, record);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return record;
}

// Writes a record compactly (HTTP bodies). Fails only on a value the writer
// cannot represent (NaN, infinity).
template <typename T>
base::Result<std::string> WriteJson(const T& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return base::json::Write(j, base::json::Style::kCompact);
}

}  // namespace cloud
