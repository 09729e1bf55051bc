/*
 * Turns a settings text into 32-bit minutes by first checking that nothing but digits follows the
 * optional sign, then summing them in 64 bits, so every failure ends in the one error that quotes
 * the whole text.
 */
#include "cloud/minutes.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/logger.hpp"

namespace cloud {

base::Result<std::int32_t> ParseMinutes(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  for (const char c : digits) ok = ok && c >= '0' && c <= '9';
  std::int64_t value = 0;
  if (ok) {
    // Minutes are 32-bit on the hub; a longer number is no number of minutes.
    for (const char c : digits) {
      value = value * 10 + (c - '0');
      // The extra 1 lets 2147483648 through until the sign is known: "-2147483648" is valid,
      // "+2147483648" fails below. Stopping here also keeps a long digit run from overflowing 64
      // bits.
      if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
        ok = false;
        break;
      }
    }
  }
  if (ok) {
    if (negative) value = -value;
    ok = value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
  }
  if (!ok) return base::Error(fmt::format("{} is not a number or contains illegal symbols.", base::logging::Quote(text)));
  return static_cast<std::int32_t>(value);
}

}  // namespace cloud
