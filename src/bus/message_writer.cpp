#include "bus/message_writer.hpp"

#include <type_traits>

#include "base/json_writer.hpp"
#include "bus/message.hpp"

namespace bus {
namespace {

base::Status append_double(std::string& out, double d) {
  auto text = base::json::FormatDouble(d);
  if (!text) return text.error();
  out += *text;
  return {};
}

// A member of a map or an element of an array.
template <typename T>
base::Status append_scalar(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    base::json::AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return append_double(out, v);
  }
  return {};
}

// Map keys come out sorted (the maps keep them so).
template <typename Map>
base::Status append_map(std::string& out, const Map& map) {
  out += '{';
  bool first = true;
  for (const auto& [k, e] : map) {
    if (!first) out += ',';
    first = false;
    base::json::AppendString(out, k);
    out += ':';
    if (auto st = append_scalar(out, e); !st) return st;
  }
  out += '}';
  return {};
}

template <typename Array>
base::Status append_array(std::string& out, const Array& array) {
  out += '[';
  bool first = true;
  for (const auto& e : array) {
    if (!first) out += ',';
    first = false;
    if constexpr (std::is_same_v<Array, BoolArray>) {
      out += e ? "true" : "false";  // vector<bool> hands out proxies
    } else if (auto st = append_scalar(out, e); !st) {
      return st;
    }
  }
  out += ']';
  return {};
}

base::Status append_value(std::string& out, const MsgValue& value) {
  return std::visit(
      [&out](const auto& v) -> base::Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
          return {};
        } else if constexpr (std::is_same_v<T, float>) {
          return append_double(out, base::json::Single(v));
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          auto text = base::json::Write(v.json);
          if (!text) return text.error();
          out += *text;
          return {};
        } else if constexpr (std::is_same_v<T, StrMap> || std::is_same_v<T, IntMap> || std::is_same_v<T, FloatMap> ||
                             std::is_same_v<T, BoolMap>) {
          return append_map(out, v);
        } else if constexpr (std::is_same_v<T, StrArray> || std::is_same_v<T, IntArray> ||
                             std::is_same_v<T, FloatArray> || std::is_same_v<T, BoolArray>) {
          return append_array(out, v);
        } else {
          return append_scalar(out, v);
        }
      },
      value);
}

// The key is copied without escaping, so it must need none; `first` is only for the member right
// after the opening brace.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_string_member(std::string& out, std::string_view key, const std::string& value) {
  append_key(out, key);
  base::json::AppendString(out, value);
}

}  // namespace

base::Result<std::string> WriteMessage(const QuibMessage& msg) {
  std::string out;
  out.reserve(256);
  out += '{';
  append_key(out, "type", true);
  base::json::AppendString(out, msg.Type);
  append_string_member(out, "serv", msg.Service);
  append_string_member(out, "val_t", msg.ValueType);
  append_key(out, "val");
  if (msg.ValueType == "object" && std::holds_alternative<std::monostate>(msg.Value) && msg.ValueObj) {
    // A received object is sent on as the bytes it arrived with; bytes that
    // are not one JSON value would make the whole payload unreadable.
    if (auto st = CheckObjectBytes(*msg.ValueObj); !st) return st.error();
    out += *msg.ValueObj;
  } else if (auto st = append_value(out, msg.Value); !st) {
    return st.error();
  }
  append_key(out, "tags");
  if (msg.Tags) {
    if (auto st = append_array(out, *msg.Tags); !st) return st.error();
  } else {
    out += "null";
  }
  append_key(out, "props");
  if (msg.Properties) {
    if (auto st = append_map(out, *msg.Properties); !st) return st.error();
  } else {
    out += "null";
  }
  append_string_member(out, "ver", msg.Version);
  append_string_member(out, "corid", msg.CorrelationID);
  if (!msg.ResponseToTopic.empty()) append_string_member(out, "resp_to", msg.ResponseToTopic);
  if (!msg.Source.empty()) append_string_member(out, "src", msg.Source);
  append_string_member(out, "ctime", msg.CreationTime);
  append_string_member(out, "uid", msg.UID);
  if (!msg.Topic.empty()) append_string_member(out, "topic", msg.Topic);
  out += '}';
  return out;
}

}  // namespace bus
