#pragma once
// Whole minutes as the adapter's settings hold them ("poll_time_min").

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace cloud {

// Parses whole minutes: decimal digits with an optional leading sign, nothing
// else, within 32 bits. Fails with "<text quoted> is not a number or contains
// illegal symbols." (the text in double quotes with backslash escapes).
base::Result<std::int32_t> ParseMinutes(std::string_view text);

}  // namespace cloud
