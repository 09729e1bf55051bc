#include "adapter/router_records.hpp"

#include <cstdint>
#include <string>
#include <exception>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/logger.hpp"
#include "base/number_text.hpp"
#include "base/record_decoding.hpp"

namespace adapter {

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json::object();
  j["op_status"] = r.OpStatus;
  nlohmann::ordered_json states;
  lifecycle::to_json(states, r.AppState);
  j["app_state"] = std::move(states);
}

void from_json(const nlohmann::json& j, Report& r) {
  if (!j.is_object()) throw bus::DecodeError(bus::DescribeValue(j), "Report");
  bus::DecodeField(j, "op_status", r.OpStatus);
  if (const nlohmann::json* states = bus::FindKey(j, "app_state"); states != nullptr && !states->is_null()) {
    lifecycle::from_json(*states, r.AppState);
  }
}

void to_json(nlohmann::ordered_json& j, const ExtendedSetConfig& c) {
  j = nlohmann::ordered_json::object();
  j["poll_time_min"] = c.PollTimeMin;
}

void DecodeRecord(const nlohmann::json& object, ExtendedSetConfig& out) {
  bus::DecodeField(object, "poll_time_min", out.PollTimeMin);
}

bus::Result<ExtendedSetConfig> ReadExtendedSetConfig(std::string_view raw) {
  auto document = bus::json::Parse(raw);
  if (!document) return document.error();
  ExtendedSetConfig setting;
  try {
    bus::DecodeValue(*document, setting);
  } catch (const std::exception& e) {
    return bus::Error(e.what());
  }
  return setting;
}

bus::Result<float> ParseSingle(std::string_view text) {
  auto syntax = [&] { return bus::Error(fmt::format("parsing {}: invalid syntax", logging::Quote(text))); };
  std::string_view body = text;
  // The number's own syntax takes a leading minus only; a plus is ours to skip.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return syntax();
  }
  if (body.empty()) return syntax();

  float value = 0.0f;
  switch (bus::ReadDecimal(body, value)) {
    case bus::DecimalRead::kOk:
      break;
    case bus::DecimalRead::kSyntax:
      return syntax();
    case bus::DecimalRead::kOutOfRange:
      // Too small for single precision rounds towards zero; too large is an error.
      return bus::Error(fmt::format("parsing {}: value out of range", logging::Quote(text)));
  }
  return value;
}

bus::Error MissingObjectValue() { return bus::Error("unexpected end of JSON input"); }
}  // namespace adapter
