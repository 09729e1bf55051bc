#pragma once
// Records of the adapter's app commands: the configuration report and the
// adapter's one extended setting.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/lifecycle.hpp"

namespace adapter {

// The value of "evt.app.config_report".
struct Report {
  std::string OpStatus;          // "op_status"
  lifecycle::AppStates AppState;  // "app_state"

  bool operator==(const Report&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Report& r);

// The value of "cmd.config.extended_set" and "evt.config.extended_report".
struct ExtendedSetConfig {
  std::string PollTimeMin;  // "poll_time_min", whole minutes as text

  bool operator==(const ExtendedSetConfig&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ExtendedSetConfig& c);
// Overlay decoding (keys exactly or regardless of case; a value of the wrong
// kind throws base::DecodeError).
void DecodeRecord(const nlohmann::json& object, ExtendedSetConfig& out);

// Reads the setting from the raw JSON text of a message value. A top-level
// null gives an empty setting; text that is not JSON, a top level that is not
// an object, or a "poll_time_min" that is not text is an error.
base::Result<ExtendedSetConfig> ReadExtendedSetConfig(std::string_view raw);

// The error of reading a record from a message that carries no raw object
// value (its value kind is not "object").
base::Error MissingObjectValue();

// Parses a target temperature in single precision: decimal or exponent
// notation with an optional sign, or "inf", "infinity", "nan" in any case
// (no "nan(chars)").
// Fails on empty text, any other symbol (blanks included), or a magnitude
// beyond single precision; a magnitude too small for it becomes 0.
base::Result<float> ParseSingle(std::string_view text);

}  // namespace adapter
