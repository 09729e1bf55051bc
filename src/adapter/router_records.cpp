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

void to_json(nlohmann::ordered_json& j, const ExtendedSetConfig& c) {
  j = nlohmann::ordered_json::object();
  j["poll_time_min"] = c.PollTimeMin;
}

void DecodeRecord(const nlohmann::json& object, ExtendedSetConfig& out) {
  base::DecodeField(object, "poll_time_min", out.PollTimeMin);
}

base::Result<ExtendedSetConfig> ReadExtendedSetConfig(std::string_view raw) {
  auto document = base::json::Parse(raw);
  if (!document) return document.error();
  ExtendedSetConfig setting;
  try {
    base::DecodeValue(*document, setting);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return setting;
}

base::Result<float> ParseSingle(std::string_view text) {
  auto syntax = [&] { return base::Error(fmt::format("parsing {}: invalid syntax", base::logging::Quote(text))); };
  std::string_view body = text;
  // The number's own syntax takes a leading minus only; a plus is ours to skip.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return syntax();
  }
  if (body.empty()) return syntax();

  float value = 0.0f;
  switch (base::ReadDecimal(body, value)) {
    case base::DecimalRead::kOk:
      break;
    case base::DecimalRead::kSyntax:
      return syntax();
    case base::DecimalRead::kOutOfRange:
      // Too small for single precision rounds towards zero; too large is an error.
      return base::Error(fmt::format("parsing {}: value out of range", base::logging::Quote(text)));
  }
  return value;
}

base::Error MissingObjectValue() { return base::Error("unexpected end of JSON input"); }
}  // namespace adapter
