/*
 * Runs cloud::ParseMinutes over a table of texts: whole decimal numbers with at most one sign that
 * fit a signed 32-bit integer are read, and the others give an error quoting the text.
 */
#include "cloud/minutes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/logger.hpp"

namespace {

TEST(CloudMinutes, WholeMinutesWithinThirtyTwoBits) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> minutes;
  };
  // 2147483647 is read but 2147483648, one more, is refused and not wrapped.
  const Case cases[] = {
      {"10", 10},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 9", std::nullopt},
      {"9 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e2", std::nullopt},
      {"ten", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto minutes = cloud::ParseMinutes(c.text);
    // Fatal, because the branches below read either the value or the error.
    ASSERT_EQ(minutes.ok(), c.minutes.has_value());
    if (c.minutes) {
      EXPECT_EQ(*minutes, *c.minutes);
    } else {
      EXPECT_EQ(minutes.error().text(), base::logging::Quote(c.text) + " is not a number or contains illegal symbols.");
    }
  }
}

}  // namespace
