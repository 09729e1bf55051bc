/*
 * Converts the heater cloud's records to and from JSON, makes the cloud's raw answers parseable
 * and looks up a device in a state. An answer passes through RepairUtf8 and the JSON parser in
 * ParseAnswer, and the DecodeRecord overloads then copy the fields of the parsed tree into
 * records. In the other direction the to_json overloads build an ordered tree for the writer. The
 * two overloads of a record must use the same keys, because records are both written and read
 * back.
 */
#include "cloud/model.hpp"

#include <limits>

#include "base/json_reader.hpp"
#include "base/logger.hpp"
#include "cloud/walk.hpp"

namespace cloud {

using base::DecodeField;
using base::EncodeList;
using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

// An ordered_json object keeps insertion order, so the order of the assignments in each to_json is
// the order of the keys in the written text.
void to_json(OJ& j, const ConfigurationRequest& v) {
  j = OJ::object();
  j["userIds"] = EncodeList(v.UserIDs);
}
void DecodeRecord(const J& j, ConfigurationRequest& v) { DecodeField(j, "userIds", v.UserIDs); }

void to_json(OJ& j, const StateRequest& v) {
  j = OJ::object();
  // Lists go through EncodeList so that an absent list comes out as null and stays distinct from
  // an empty one, written as [].
  j["userIds"] = EncodeList(v.UserIDs);
  j["withTemperatures"] = v.WithTemperatures;
  j["withPowerUsage"] = v.WithPowerUsage;
}
void DecodeRecord(const J& j, StateRequest& v) {
  DecodeField(j, "userIds", v.UserIDs);
  DecodeField(j, "withTemperatures", v.WithTemperatures);
  DecodeField(j, "withPowerUsage", v.WithPowerUsage);
}

void to_json(OJ& j, const ControlRoom& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["targetTemperature"] = v.TargetTemperature;
}
void DecodeRecord(const J& j, ControlRoom& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "targetTemperature", v.TargetTemperature);
}

void to_json(OJ& j, const ControlHome& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["rooms"] = EncodeList(v.Rooms);
}
void DecodeRecord(const J& j, ControlHome& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "rooms", v.Rooms);
}

void to_json(OJ& j, const ControlUser& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["homes"] = EncodeList(v.Homes);
}
void DecodeRecord(const J& j, ControlUser& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "homes", v.Homes);
}

void to_json(OJ& j, const ControlRequest& v) {
  j = OJ::object();
  j["users"] = EncodeList(v.Users);
}
void DecodeRecord(const J& j, ControlRequest& v) { DecodeField(j, "users", v.Users); }

void to_json(OJ& j, const UsersResponse& v) {
  j = OJ::object();
  j["id"] = v.UserID;
}
void DecodeRecord(const J& j, UsersResponse& v) { DecodeField(j, "id", v.UserID); }

void to_json(OJ& j, const ConfigurationDevice& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["type"] = v.Type;
  j["powerRating"] = v.PowerRating;
}
void DecodeRecord(const J& j, ConfigurationDevice& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "name", v.Name);
  DecodeField(j, "type", v.Type);
  DecodeField(j, "powerRating", v.PowerRating);
}

void to_json(OJ& j, const ConfigurationRoom& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["devices"] = EncodeList(v.Devices);
}
void DecodeRecord(const J& j, ConfigurationRoom& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "name", v.Name);
  DecodeField(j, "devices", v.Devices);
}

void to_json(OJ& j, const ConfigurationHome& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["rooms"] = EncodeList(v.Rooms);
}
void DecodeRecord(const J& j, ConfigurationHome& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "name", v.Name);
  DecodeField(j, "rooms", v.Rooms);
}

void to_json(OJ& j, const ConfigurationUser& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["status"] = v.Status;
  j["homes"] = EncodeList(v.Homes);
}
void DecodeRecord(const J& j, ConfigurationUser& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "status", v.Status);
  DecodeField(j, "homes", v.Homes);
}

void to_json(OJ& j, const ConfigurationResponse& v) {
  j = OJ::object();
  j["users"] = EncodeList(v.Users);
}
void DecodeRecord(const J& j, ConfigurationResponse& v) { DecodeField(j, "users", v.Users); }

void to_json(OJ& j, const PowerUsageData& v) {
  j = OJ::object();
  j["timeFrom"] = v.TimeFrom;
  j["timeTo"] = v.TimeTo;
  j["energy"] = v.Energy;
}
void DecodeRecord(const J& j, PowerUsageData& v) {
  DecodeField(j, "timeFrom", v.TimeFrom);
  DecodeField(j, "timeTo", v.TimeTo);
  DecodeField(j, "energy", v.Energy);
}

void to_json(OJ& j, const StateDevice& v) {
  j = OJ::object();
  j["id"] = v.ID;
  // A nested record rather than a list: the assignment converts it through the to_json of
  // PowerUsageData, so the key is written even when its figures are all zero.
  j["powerUsage"] = v.PowerUsage;
  j["online"] = v.Online;
}
void DecodeRecord(const J& j, StateDevice& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "powerUsage", v.PowerUsage);
  DecodeField(j, "online", v.Online);
}

void to_json(OJ& j, const StateRoom& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["heatingEnabled"] = v.HeatingEnabled;
  j["targetTemperature"] = v.TargetTemperature;
  j["temperature"] = v.Temperature;
  j["devices"] = EncodeList(v.Devices);
}
void DecodeRecord(const J& j, StateRoom& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "heatingEnabled", v.HeatingEnabled);
  DecodeField(j, "targetTemperature", v.TargetTemperature);
  DecodeField(j, "temperature", v.Temperature);
  DecodeField(j, "devices", v.Devices);
}

void to_json(OJ& j, const StateHome& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["rooms"] = EncodeList(v.Rooms);
}
void DecodeRecord(const J& j, StateHome& v) {
  DecodeField(j, "id", v.ID);
  DecodeField(j, "rooms", v.Rooms);
}

void to_json(OJ& j, const StateUser& v) {
  j = OJ::object();
  j["id"] = v.Id;
  j["status"] = v.Status;
  j["homes"] = EncodeList(v.Homes);
}
void DecodeRecord(const J& j, StateUser& v) {
  DecodeField(j, "id", v.Id);
  DecodeField(j, "status", v.Status);
  DecodeField(j, "homes", v.Homes);
}

void to_json(OJ& j, const StateResponse& v) {
  j = OJ::object();
  j["users"] = EncodeList(v.Users);
}
void DecodeRecord(const J& j, StateResponse& v) { DecodeField(j, "users", v.Users); }

bool ConfigurationResponse::IsValid() const { return Count(Users) == 1; }

bool StateResponse::IsValid() const { return Count(Users) == 1; }

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
// Six plain characters, not the encoded character above: a bad escape is swapped for another
// escape of the same length, a bad raw byte for raw bytes.
constexpr std::string_view kReplacementEscape = "\\uFFFD";

// The code unit of the \uXXXX escape that starts at text[at] with its backslash, if there is one.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
  // The length check comes first and also covers a start beyond the end, which RepairUtf8 relies
  // on when it looks for a second escape after the last one.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    // Each digit moves the earlier ones up by four bits: "00e9" gives 0, 0, 0xE, then 0xE9.
    unit <<= 4;
    if (c >= '0' && c <= '9') unit |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return unit;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Copies the text in one pass, and each branch moves i past exactly what it handled. in_string
// matters because a backslash starts an escape only inside a JSON string.
RepairedText RepairUtf8(std::string_view text) {
  RepairedText out;
  out.text.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      std::uint32_t cp = 0;
      const std::size_t n = base::json::Utf8Sequence(text, i, cp);
      if (n == 0) {
        out.text += kReplacementCharacter;
        ++out.replaced;
        // Only the bad byte is skipped. With a lone 0xE9 before a closing quote, the quote is
        // still seen on the next round and ends the string.
        ++i;
      } else {
        out.text.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    // An escaped quote inside a string never gets here, since it is consumed together with its
    // backslash below.
    if (byte == '"') in_string = !in_string;
    // A backslash before a non-ASCII byte is copied alone, so that the next round still checks
    // that byte as UTF-8.
    if (!in_string || byte != '\\' || i + 1 >= text.size() ||
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out.text += text[i++];
      continue;
    }
    // An escape inside a string.
    const std::optional<std::uint32_t> unit = escape_at(text, i);
    if (!unit) {  // \", \\, \n, ... (a malformed one is left to the parser)
      out.text.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const std::optional<std::uint32_t> next = escape_at(text, i + 6);
      if (next && is_low_surrogate(*next)) {
        // A full pair is two escapes of six characters, copied unchanged.
        out.text.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      out.text += kReplacementEscape;
      ++out.replaced;
    } else {
      out.text.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

base::Result<nlohmann::json> ParseAnswer(std::string_view text) {
  RepairedText repaired = RepairUtf8(text);
  // The count covers raw bytes and escapes alike, so one line reports both.
  if (repaired.replaced > 0) {
    base::logging::Warn("<client> the heater cloud's answer holds text that is not UTF-8; replaced with U+FFFD",
                  {{"replaced", repaired.replaced}});
  }
  return base::json::Parse(repaired.text);
}

std::optional<std::int32_t> ParseDeviceID(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Catches an empty text and a lone sign, which the loop would otherwise let through as 0.
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value cannot overflow 64 bits however long the text is. Leading
    // zeros keep it at 0 and do no harm: "00042" gives 42.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Decides the one magnitude the loop lets through above the maximum: 2147483648 is refused,
  // -2147483648 accepted.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

DeviceLookup StateResponse::GetByDeviceID(std::string_view device_id) const {
  const auto id = ParseDeviceID(device_id);
  // Checked before the walk, so a state with two users finds nothing even if one of them has the
  // device.
  if (!id || !IsValid()) return {};
  DeviceLookup found;
  ForEachDevice(*this, [&](const StateHome& home, const StateRoom& room, const StateDevice& device) {
    // Returning true continues the walk and false ends it, which makes the first match win.
    if (device.ID != *id) return true;
    // Home, room and device are copied, so the result stays usable after this state is changed or
    // destroyed.
    found = DeviceLookup{home, room, device, true};
    return false;
  });
  return found;
}

}  // namespace cloud
