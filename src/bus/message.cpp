#include "bus/message.hpp"

#include <uuid/uuid.h>

#include <cmath>
#include <ctime>
#include <type_traits>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "bus/message_writer.hpp"

namespace bus {
namespace {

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

Result<std::string> QuibMessage::SerializeToJson() const { return WriteMessage(*this); }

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

Status CheckObjectBytes(std::string_view raw) {
  if (auto st = json::Validate(raw, json::kMaxDepth - 1); !st) {
    return Error::Wrap(st.error(), "object value refused");
  }
  return {};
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
