#include "bus/message_reader.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/json_reader.hpp"
#include "bus/message.hpp"
#include "bus/message_scanner.hpp"

namespace bus {
namespace {

// The top-level keys a message is read from.
enum Key : std::size_t { kType, kServ, kValT, kVal, kProps, kUid, kCorid, kCtime, kRespTo, kSrc, kTopic, kVer, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "type", "serv", "val_t", "val", "props", "uid", "corid", "ctime", "resp_to", "src", "topic", "ver"};

using TopLevel = std::array<std::optional<std::string_view>, kKeyCount>;

base::Error missing(std::string_view key) { return base::Error::Format("key \"{}\" not found", key); }

// A key that is left empty when it is missing or not a string: no error is
// made for it.
std::optional<std::string> read_optional_string(const TopLevel& top, Key key) {
  if (!top[key]) return std::nullopt;
  return scan::DecodeString(*top[key]);
}

base::Result<std::string> read_string(const TopLevel& top, Key key) {
  if (!top[key]) return missing(kKeyNames[key]);
  auto s = scan::DecodeString(*top[key]);
  if (!s) return base::Error::Format("value of \"{}\" is not a string", kKeyNames[key]);
  return std::move(*s);
}

// ---------------------------------------------------------------------------
// Decoding one scalar slice; nothing when it does not hold the type.

// A slice read by the JSON reader, which would take a NUL byte for the end
// of the text: NUL bytes and nesting are checked first.
nlohmann::json read_json(std::string_view raw) {
  if (!base::json::CheckDepth(raw)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
}

std::optional<std::int64_t> decode_int(std::string_view raw) {
  const auto j = read_json(raw);
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> decode_float(std::string_view raw) {
  const auto j = read_json(raw);
  if (!j.is_number()) return std::nullopt;
  return j.get<double>();
}

// Only the exact tokens.
std::optional<bool> decode_bool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

// A member of a text map: a string decoded, any other value as its JSON text.
std::optional<std::string> decode_map_text(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') return scan::DecodeString(raw);
  return std::string(raw);
}

// ---------------------------------------------------------------------------
// Value readers, one per kind. Each gets the raw "val" (nothing when the key
// is absent), sets the message's value and lets the outcome replace the
// pending error where the kind reports one. An error returned means that no
// message is returned at all.

using ValueReader = base::Status (*)(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending);

// The outcome of reading a scalar "val".
void settle(std::optional<std::string_view> val, bool ok, std::string_view kind, std::optional<base::Error>& pending) {
  if (!val) {
    pending = missing("val");
  } else if (ok) {
    pending.reset();
  } else {
    pending = base::Error::Format("value of \"val\" is not {}", kind);
  }
}

base::Status read_nothing(std::optional<std::string_view>, QuibMessage&, std::optional<base::Error>&) { return {}; }

base::Status read_text(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  auto s = val ? scan::DecodeString(*val) : std::nullopt;
  settle(val, s.has_value(), "a string", pending);
  msg.Value = s ? std::move(*s) : std::string();
  return {};
}

base::Status read_int(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  auto n = val ? decode_int(*val) : std::nullopt;
  settle(val, n.has_value(), "an integer", pending);
  msg.Value = n.value_or(0);
  return {};
}

base::Status read_float(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  auto d = val ? decode_float(*val) : std::nullopt;
  settle(val, d.has_value(), "a number", pending);
  msg.Value = d.value_or(0.0);
  return {};
}

base::Status read_bool(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  auto b = val ? decode_bool(*val) : std::nullopt;
  settle(val, b.has_value(), "a boolean", pending);
  msg.Value = b.value_or(false);
  return {};
}

// The raw bytes are kept, never decoded; a string is kept without its
// quotes. Whether they make sense is for the command that reads them to say
// (it answers a malformed value as such); the writer checks them again
// before they are ever sent on.
base::Status read_object(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  if (!val) {
    pending = missing("val");
    return {};
  }
  std::string_view raw = *val;
  if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
  msg.ValueObj = std::string(raw);
  pending.reset();
  return {};
}

// Members in document order; a member that does not decode is stored as the
// zero value. Every member's outcome replaces the pending error, so only the
// last one counts.
template <typename T>
base::Status read_map(std::optional<std::string_view> val, std::string_view kind, std::optional<T> (*decode)(std::string_view),
                QuibMessage& msg, std::optional<base::Error>& pending) {
  if (!val) return missing("val");
  std::map<std::string, T> out;
  scan::ObjectWalk walk(*val, "val");
  for (scan::Member m; walk.Next(m);) {
    auto v = decode(m.value);
    if (v) {
      out[m.name] = std::move(*v);
      pending.reset();
    } else {
      out[m.name] = T{};
      pending = base::Error::Format("member \"{}\" of \"val\" is not {}", m.name, kind);
    }
  }
  if (walk.fault()) return *walk.fault();
  msg.Value = std::move(out);
  return {};
}

// Elements in order; one that does not decode is the zero value, and its
// error is dropped.
template <typename T>
base::Status read_array(std::optional<std::string_view> val, std::optional<T> (*decode)(std::string_view), QuibMessage& msg) {
  if (!val) return missing("val");
  std::vector<T> out;
  scan::ArrayWalk walk(*val, "val");
  for (std::string_view element; walk.Next(element);) {
    auto v = decode(element);
    out.push_back(v ? T(std::move(*v)) : T{});
  }
  if (walk.fault()) return *walk.fault();
  msg.Value = std::move(out);
  return {};
}

base::Status read_str_map(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  return read_map<std::string>(val, "a string", decode_map_text, msg, pending);
}
base::Status read_int_map(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  return read_map<std::int64_t>(val, "an integer", decode_int, msg, pending);
}
base::Status read_float_map(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  return read_map<double>(val, "a number", decode_float, msg, pending);
}
base::Status read_bool_map(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>& pending) {
  return read_map<bool>(val, "a boolean", decode_bool, msg, pending);
}
base::Status read_str_array(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>&) {
  return read_array<std::string>(val, scan::DecodeString, msg);
}
base::Status read_int_array(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>&) {
  return read_array<std::int64_t>(val, decode_int, msg);
}
base::Status read_float_array(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>&) {
  return read_array<double>(val, decode_float, msg);
}
base::Status read_bool_array(std::optional<std::string_view> val, QuibMessage& msg, std::optional<base::Error>&) {
  return read_array<bool>(val, decode_bool, msg);
}

struct KindReader {
  std::string_view kind;
  ValueReader read;
};

// Value kinds are matched exactly (case-sensitive); any other kind reads
// nothing.
constexpr KindReader kValueReaders[] = {
    {"string", read_text},           {"bin", read_text},
    {"int", read_int},               {"float", read_float},
    {"bool", read_bool},             {"null", read_nothing},
    {"object", read_object},         {"str_map", read_str_map},
    {"int_map", read_int_map},       {"float_map", read_float_map},
    {"bool_map", read_bool_map},     {"str_array", read_str_array},
    {"int_array", read_int_array},   {"float_array", read_float_array},
    {"bool_array", read_bool_array},
};

ValueReader reader_of(std::string_view kind) {
  for (const auto& r : kValueReaders) {
    if (r.kind == kind) return r.read;
  }
  return read_nothing;
}

// Every member as text: a string decoded (kept raw when it does not
// decode), any other value as its JSON text. Absent or null: no properties.
base::Status read_props(std::optional<std::string_view> raw, QuibMessage& msg) {
  if (!raw || *raw == "null") return {};
  Props props;
  scan::ObjectWalk walk(*raw, "props");
  for (scan::Member m; walk.Next(m);) {
    std::optional<std::string> text;
    if (!m.value.empty() && m.value.front() == '"') text = scan::DecodeString(m.value);
    props[m.name] = text ? std::move(*text) : std::string(m.value);
  }
  if (walk.fault()) return *walk.fault();
  msg.Properties = std::move(props);
  return {};
}

}  // namespace

Parsed NewMessageFromBytes(std::string_view bytes) {
  TopLevel top;
  if (auto st = scan::ScanTopLevel(bytes, kKeyNames, top); !st) {
    return Parsed{nullptr, base::Error::Wrap(st.error(), "payload refused")};
  }
  auto msg = std::make_shared<QuibMessage>();
  std::optional<base::Error> pending;

  // Only the outcome of "val_t" is reported; the other keys are left empty
  // when missing or not strings.
  if (auto r = read_optional_string(top, kType)) msg->Type = std::move(*r);
  if (auto r = read_optional_string(top, kServ)) msg->Service = std::move(*r);
  if (auto r = read_string(top, kValT); r.ok()) {
    msg->ValueType = std::move(*r);
  } else {
    pending = r.error();
  }
  const std::pair<Key, std::string*> fields[] = {
      {kUid, &msg->UID},    {kCorid, &msg->CorrelationID}, {kCtime, &msg->CreationTime}, {kRespTo, &msg->ResponseToTopic},
      {kSrc, &msg->Source}, {kTopic, &msg->Topic},         {kVer, &msg->Version}};
  for (const auto& [key, field] : fields) {
    if (auto r = read_optional_string(top, key)) *field = std::move(*r);
  }

  if (auto st = reader_of(msg->ValueType)(top[kVal], *msg, pending); !st) return Parsed{nullptr, st.error()};
  if (auto st = read_props(top[kProps], *msg); !st) return Parsed{nullptr, st.error()};
  return Parsed{std::move(msg), std::move(pending)};
}

}  // namespace bus
