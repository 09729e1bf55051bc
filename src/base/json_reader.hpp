#pragma once
// Reading JSON that comes from outside (the bus, the heater cloud, files).
// Every such text is bounded before it is decoded: nesting deeper than
// kMaxDepth levels is refused, and the text must be exactly one JSON value
// (a NUL byte or anything after the value is an error). The checks run
// without recursion, so no input can exhaust the stack.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace base::json {

// Far beyond anything a legitimate message, answer or file nests.
inline constexpr std::size_t kMaxDepth = 64;

// Checks the nesting of arrays and objects in `text` without decoding it:
// strings are skipped with their escapes; a NUL byte anywhere is refused.
// Does not otherwise validate the text.
Status CheckDepth(std::string_view text, std::size_t limit = kMaxDepth);

// Parses `text` as one complete JSON value after CheckDepth.
Result<nlohmann::json> Parse(std::string_view text, std::size_t limit = kMaxDepth);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, std::size_t limit = kMaxDepth);

// Whether `text` is exactly one complete JSON value nested at most `limit`
// levels: every byte is read (white space around the value allowed; a NUL
// or anything else after it refused), strings are checked for escapes,
// control characters, UTF-8 and paired surrogates. Nothing is decoded, so
// checking the bytes of every received "object" value costs little.
Status Validate(std::string_view text, std::size_t limit = kMaxDepth);

// Depth of an already decoded value, counted without recursion (a scalar is
// depth 0, [] and {} are 1).
std::size_t DepthOf(const nlohmann::json& value);
std::size_t DepthOf(const nlohmann::ordered_json& value);

}  // namespace base::json
