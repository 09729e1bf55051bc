#pragma once
// The one JSON writer for everything this system sends or stores.
// Rules: object keys in the order the value holds them (records build
// ordered objects in their declared field order; std::map based objects come
// out sorted); '<', '>' and '&' escaped as \u003c, \u003e, \u0026; integers as
// integers; floating point values in the shortest form that reads back to the
// same double, with no ".0" on whole values, plain notation from 1e-6 up to
// 1e21 and exponent form outside; NaN and infinity fail the write.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::json {

using Json = nlohmann::json;                 // map keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

enum class Style {
  kCompact,   // no white space: bus payloads and HTTP bodies
  kIndented,  // one tab per nesting level, no trailing newline: configuration files
};

Result<std::string> Write(const OrderedJson& value, Style style = Style::kCompact);
Result<std::string> Write(const Json& value, Style style = Style::kCompact);

// A single-precision value carried as the double with the same shortest
// decimal form, so 21.37f is written 21.37 rather than 21.3700008392334.
double Single(float value);

// Shortest decimal text of a double, or an error for NaN and infinity.
Result<std::string> FormatDouble(double value);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII) with its code
// point in `cp`, or 0 when the bytes there are not valid UTF-8.
std::size_t Utf8Sequence(std::string_view s, std::size_t i, std::uint32_t& cp);

// Appends the JSON string literal of `text` (quotes included) to `out`.
void AppendString(std::string& out, std::string_view text);

}  // namespace base::json
