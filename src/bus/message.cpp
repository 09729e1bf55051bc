#include "bus/message.hpp"

#include <uuid/uuid.h>

#include <array>
#include <ctime>
#include <type_traits>

#include "bus/json_writer.hpp"

namespace bus {
namespace {

// ---------------------------------------------------------------------------
// A small scanner over JSON text. It finds the members of an object and the
// elements of an array as raw slices of the text without decoding them; the
// slices are decoded one by one afterwards. A value is skipped by its
// structure only (strings, balanced brackets, scalar tokens), so a broken
// value deep inside does not keep the other keys from being found.

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && is_ws(s[i])) ++i;
  }
  bool at_end() const { return i >= s.size(); }
  char peek() const { return s[i]; }

  // At an opening quote: moves past the closing quote.
  bool skip_string() {
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '\\') {
        if (i >= s.size()) return false;
        ++i;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Skips one value and returns its slice, or nothing when the text ends or
  // the brackets do not balance.
  std::optional<std::string_view> value() {
    ws();
    if (at_end()) return std::nullopt;
    std::size_t start = i;
    char c = s[i];
    if (c == '"') {
      if (!skip_string()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      std::string stack;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          if (!skip_string()) return std::nullopt;
          continue;
        }
        ++i;
        if (d == '{' || d == '[') {
          stack.push_back(d == '{' ? '}' : ']');
        } else if (d == '}' || d == ']') {
          if (stack.empty() || stack.back() != d) return std::nullopt;
          stack.pop_back();
          if (stack.empty()) break;
        }
      }
      if (!stack.empty()) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
      if (i == start) return std::nullopt;
    }
    return s.substr(start, i - start);
  }
};

// Decodes a JSON string slice (quotes included). Slices of plain printable
// ASCII are taken as they are; everything else goes through the JSON reader,
// which decodes escapes and checks UTF-8.
std::optional<std::string> decode_string(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  bool plain = true;
  for (char c : inner) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '\\' || c == '"') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(inner);
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<std::int64_t> decode_int(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<double> decode_float(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_number()) return std::nullopt;
  return j.get<double>();
}

std::optional<bool> decode_bool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

// A member name as text (escapes decoded).
std::optional<std::string> decode_key(std::string_view raw) { return decode_string(raw); }

// Walks the members of the object `obj` in document order. Returns an error
// when `obj` is not an object or is malformed; `on_member(name, raw value)`
// is called for every member found before that.
template <typename F>
Status walk_object(std::string_view obj, std::string_view what, F&& on_member) {
  Scanner sc{obj};
  sc.ws();
  if (sc.at_end() || sc.peek() != '{') return Error::Format("value of \"{}\" is not an object", what);
  ++sc.i;
  sc.ws();
  if (!sc.at_end() && sc.peek() == '}') return {};
  while (true) {
    sc.ws();
    if (sc.at_end() || sc.peek() != '"') return Error::Format("malformed object in \"{}\"", what);
    std::size_t key_start = sc.i;
    if (!sc.skip_string()) return Error::Format("malformed object in \"{}\"", what);
    auto key = decode_key(obj.substr(key_start, sc.i - key_start));
    sc.ws();
    if (!key || sc.at_end() || sc.peek() != ':') return Error::Format("malformed object in \"{}\"", what);
    ++sc.i;
    auto v = sc.value();
    if (!v) return Error::Format("malformed object in \"{}\"", what);
    on_member(*key, *v);
    sc.ws();
    if (sc.at_end()) return Error::Format("malformed object in \"{}\"", what);
    if (sc.peek() == ',') {
      ++sc.i;
      continue;
    }
    if (sc.peek() == '}') return {};
    return Error::Format("malformed object in \"{}\"", what);
  }
}

template <typename F>
Status walk_array(std::string_view arr, std::string_view what, F&& on_element) {
  Scanner sc{arr};
  sc.ws();
  if (sc.at_end() || sc.peek() != '[') return Error::Format("value of \"{}\" is not an array", what);
  ++sc.i;
  sc.ws();
  if (!sc.at_end() && sc.peek() == ']') return {};
  while (true) {
    auto v = sc.value();
    if (!v) return Error::Format("malformed array in \"{}\"", what);
    on_element(*v);
    sc.ws();
    if (sc.at_end()) return Error::Format("malformed array in \"{}\"", what);
    if (sc.peek() == ',') {
      ++sc.i;
      continue;
    }
    if (sc.peek() == ']') return {};
    return Error::Format("malformed array in \"{}\"", what);
  }
}

// The top-level keys a message is read from.
enum Key : std::size_t { kType, kServ, kValT, kVal, kProps, kUid, kCorid, kCtime, kRespTo, kSrc, kTopic, kVer, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "type", "serv", "val_t", "val", "props", "uid", "corid", "ctime", "resp_to", "src", "topic", "ver"};

using TopLevel = std::array<std::optional<std::string_view>, kKeyCount>;

// Finds the first occurrence of each key at the top level. Scanning stops at
// the first structural fault; what was found until then stays usable.
TopLevel scan_top_level(std::string_view payload) {
  TopLevel found;
  (void)walk_object(payload, "", [&](const std::string& name, std::string_view raw) {
    for (std::size_t k = 0; k < kKeyCount; ++k) {
      if (name == kKeyNames[k]) {
        if (!found[k]) found[k] = raw;
        break;
      }
    }
  });
  return found;
}

Error missing(std::string_view key) { return Error::Format("key \"{}\" not found", key); }

Result<std::string> read_string(const TopLevel& top, Key key) {
  if (!top[key]) return missing(kKeyNames[key]);
  auto s = decode_string(*top[key]);
  if (!s) return Error::Format("value of \"{}\" is not a string", kKeyNames[key]);
  return std::move(*s);
}

template <typename T, typename Decode>
std::optional<Error> read_map(std::string_view raw, std::string_view kind, Decode decode, std::map<std::string, T>& out,
                              std::optional<Error>& pending) {
  auto st = walk_object(raw, "val", [&](const std::string& name, std::string_view member) {
    auto v = decode(member);
    if (v) {
      out[name] = std::move(*v);
      pending.reset();
    } else {
      out[name] = T{};
      pending = Error::Format("member \"{}\" of \"val\" is not {}", name, kind);
    }
  });
  if (!st) return st.error();
  return std::nullopt;
}

template <typename T, typename Decode>
std::optional<Error> read_array(std::string_view raw, Decode decode, std::vector<T>& out) {
  auto st = walk_array(raw, "val", [&](std::string_view element) {
    auto v = decode(element);
    out.push_back(v ? T(std::move(*v)) : T{});
  });
  if (!st) return st.error();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Writing.

Status append_value(std::string& out, const MsgValue& value);

Status append_double(std::string& out, double d) {
  auto text = json::FormatDouble(d);
  if (!text) return text.error();
  out += *text;
  return {};
}

template <typename T>
Status append_scalar(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    json::AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return append_double(out, v);
  }
  return {};
}

Status append_value(std::string& out, const MsgValue& value) {
  return std::visit(
      [&out](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, float>) {
          return append_double(out, json::Single(v));
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          auto text = json::Write(v.json);
          if (!text) return text.error();
          out += *text;
        } else if constexpr (std::is_same_v<T, StrMap> || std::is_same_v<T, IntMap> ||
                             std::is_same_v<T, FloatMap> || std::is_same_v<T, BoolMap>) {
          out += '{';
          bool first = true;
          for (const auto& [k, e] : v) {
            if (!first) out += ',';
            first = false;
            json::AppendString(out, k);
            out += ':';
            if (auto st = append_scalar(out, e); !st) return st;
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, StrArray> || std::is_same_v<T, IntArray> ||
                             std::is_same_v<T, FloatArray> || std::is_same_v<T, BoolArray>) {
          out += '[';
          bool first = true;
          for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            if constexpr (std::is_same_v<T, BoolArray>) {
              out += e ? "true" : "false";
            } else if (auto st = append_scalar(out, e); !st) {
              return st;
            }
          }
          out += ']';
        } else {
          return append_scalar(out, v);
        }
        return {};
      },
      value);
}

void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_string_member(std::string& out, std::string_view key, const std::string& value) {
  append_key(out, key);
  json::AppendString(out, value);
}

std::string text_of_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  auto t = json::FormatDouble(d);
  return t ? *t : std::string();
}

template <typename T>
std::string text_of_scalar(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return std::to_string(v);
  } else {
    return text_of_double(v);
  }
}

Error wrong_type(std::string_view expected, const MsgValue& got) {
  return Error::Format("wrong value type. expected {}, got {}", expected, ValueText(got));
}

}  // namespace

std::string ValueText(const MsgValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, float>) {
          return text_of_double(json::Single(v));
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          auto text = json::Write(v.json);
          return text ? *text : std::string("{}");
        } else if constexpr (std::is_same_v<T, StrMap> || std::is_same_v<T, IntMap> ||
                             std::is_same_v<T, FloatMap> || std::is_same_v<T, BoolMap>) {
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, e] : v) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            out += text_of_scalar(e);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, StrArray> || std::is_same_v<T, IntArray> ||
                             std::is_same_v<T, FloatArray> || std::is_same_v<T, BoolArray>) {
          std::string out = "[";
          bool first = true;
          for (const auto& e : v) {
            if (!first) out += ' ';
            first = false;
            if constexpr (std::is_same_v<T, BoolArray>) {
              out += e ? "true" : "false";
            } else {
              out += text_of_scalar(e);
            }
          }
          return out + "]";
        } else {
          return text_of_scalar(v);
        }
      },
      value);
}

Result<std::string> QuibMessage::SerializeToJson() const {
  std::string out;
  out.reserve(256);
  out += '{';
  append_key(out, "type", true);
  json::AppendString(out, Type);
  append_string_member(out, "serv", Service);
  append_string_member(out, "val_t", ValueType);
  append_key(out, "val");
  if (ValueType == "object" && std::holds_alternative<std::monostate>(Value) && ValueObj) {
    // A received object is sent on as the bytes it arrived with; bytes that
    // are not one JSON value would make the whole payload unreadable.
    if (!nlohmann::json::accept(*ValueObj)) return Error("object value is not valid JSON");
    out += *ValueObj;
  } else if (auto st = append_value(out, Value); !st) {
    return st.error();
  }
  append_key(out, "tags");
  if (Tags) {
    if (auto st = append_value(out, *Tags); !st) return st.error();
  } else {
    out += "null";
  }
  append_key(out, "props");
  if (Properties) {
    if (auto st = append_value(out, *Properties); !st) return st.error();
  } else {
    out += "null";
  }
  append_string_member(out, "ver", Version);
  append_string_member(out, "corid", CorrelationID);
  if (!ResponseToTopic.empty()) append_string_member(out, "resp_to", ResponseToTopic);
  if (!Source.empty()) append_string_member(out, "src", Source);
  append_string_member(out, "ctime", CreationTime);
  append_string_member(out, "uid", UID);
  if (!Topic.empty()) append_string_member(out, "topic", Topic);
  out += '}';
  return out;
}

Result<std::string> QuibMessage::GetStringValue() const {
  if (const auto* s = std::get_if<std::string>(&Value)) return *s;
  return wrong_type("string", Value);
}

Result<const StrMap*> QuibMessage::GetStrMapValue() const {
  if (const auto* m = std::get_if<StrMap>(&Value)) return m;
  return wrong_type("map[string]string", Value);
}

QuibMessage NewMessage(std::string type, std::string service, std::string valueType, MsgValue value,
                       std::optional<bus::Props> props, std::optional<bus::Tags> tags, const QuibMessage* request) {
  QuibMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = std::string(1, '1');
  m.CreationTime = FormatCreationTime(std::chrono::system_clock::now());
  m.UID = NewUuid();
  if (request != nullptr) m.CorrelationID = request->UID;
  return m;
}

Parsed NewMessageFromBytes(std::string_view bytes) {
  auto msg = std::make_shared<QuibMessage>();
  TopLevel top = scan_top_level(bytes);
  std::optional<Error> pending;

  if (auto r = read_string(top, kType); r.ok()) msg->Type = std::move(*r);
  if (auto r = read_string(top, kServ); r.ok()) msg->Service = std::move(*r);
  if (auto r = read_string(top, kValT); r.ok()) {
    msg->ValueType = std::move(*r);
  } else {
    pending = r.error();
  }

  const std::pair<Key, std::string*> fields[] = {
      {kUid, &msg->UID},       {kCorid, &msg->CorrelationID}, {kCtime, &msg->CreationTime}, {kRespTo, &msg->ResponseToTopic},
      {kSrc, &msg->Source},    {kTopic, &msg->Topic},         {kVer, &msg->Version}};
  for (const auto& [key, field] : fields) {
    if (auto r = read_string(top, key); r.ok()) *field = std::move(*r);
  }

  const std::string& vt = msg->ValueType;
  const auto& val = top[kVal];
  auto set_outcome = [&](bool ok, std::string_view kind) {
    if (!val) {
      pending = missing("val");
    } else if (ok) {
      pending.reset();
    } else {
      pending = Error::Format("value of \"val\" is not {}", kind);
    }
  };

  if (vt == "string" || vt == "bin") {
    auto s = val ? decode_string(*val) : std::nullopt;
    msg->Value = s ? std::move(*s) : std::string();
    set_outcome(s.has_value(), "a string");
  } else if (vt == "int") {
    auto n = val ? decode_int(*val) : std::nullopt;
    msg->Value = n.value_or(0);
    set_outcome(n.has_value(), "an integer");
  } else if (vt == "float") {
    auto d = val ? decode_float(*val) : std::nullopt;
    msg->Value = d.value_or(0.0);
    set_outcome(d.has_value(), "a number");
  } else if (vt == "bool") {
    auto b = val ? decode_bool(*val) : std::nullopt;
    msg->Value = b.value_or(false);
    set_outcome(b.has_value(), "a boolean");
  } else if (vt == "object") {
    if (val) {
      std::string_view raw = *val;
      if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
      msg->ValueObj = std::string(raw);
      pending.reset();
    } else {
      pending = missing("val");
    }
  } else if (vt == "str_map" || vt == "int_map" || vt == "float_map" || vt == "bool_map") {
    if (!val) return Parsed{nullptr, missing("val")};
    std::optional<Error> walk_err;
    if (vt == "str_map") {
      StrMap m;
      // A member that is not a string is kept as its JSON text.
      auto as_text = [](std::string_view raw) -> std::optional<std::string> {
        if (!raw.empty() && raw.front() == '"') return decode_string(raw);
        return std::string(raw);
      };
      walk_err = read_map(*val, "a string", as_text, m, pending);
      msg->Value = std::move(m);
    } else if (vt == "int_map") {
      IntMap m;
      walk_err = read_map(*val, "an integer", decode_int, m, pending);
      msg->Value = std::move(m);
    } else if (vt == "float_map") {
      FloatMap m;
      walk_err = read_map(*val, "a number", decode_float, m, pending);
      msg->Value = std::move(m);
    } else {
      BoolMap m;
      walk_err = read_map(*val, "a boolean", decode_bool, m, pending);
      msg->Value = std::move(m);
    }
    if (walk_err) return Parsed{nullptr, std::move(walk_err)};
  } else if (vt == "str_array" || vt == "int_array" || vt == "float_array" || vt == "bool_array") {
    if (!val) return Parsed{nullptr, missing("val")};
    std::optional<Error> walk_err;
    if (vt == "str_array") {
      StrArray a;
      walk_err = read_array(*val, decode_string, a);
      msg->Value = std::move(a);
    } else if (vt == "int_array") {
      IntArray a;
      walk_err = read_array(*val, decode_int, a);
      msg->Value = std::move(a);
    } else if (vt == "float_array") {
      FloatArray a;
      walk_err = read_array(*val, decode_float, a);
      msg->Value = std::move(a);
    } else {
      BoolArray a;
      walk_err = read_array(*val, decode_bool, a);
      msg->Value = std::move(a);
    }
    if (walk_err) return Parsed{nullptr, std::move(walk_err)};
  }

  if (top[kProps] && *top[kProps] != "null") {
    Props props;
    auto st = walk_object(*top[kProps], "props", [&props](const std::string& name, std::string_view raw) {
      std::optional<std::string> text;
      if (!raw.empty() && raw.front() == '"') text = decode_string(raw);
      props[name] = text ? std::move(*text) : std::string(raw);
    });
    if (!st) return Parsed{nullptr, st.error()};
    msg->Properties = std::move(props);
  }

  return Parsed{std::move(msg), std::move(pending)};
}

std::string FormatCreationTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:03d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string NewUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace bus
