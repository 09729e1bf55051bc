// Number text is checked against the C++ library's <charconv>, which the
// adapter itself no longer uses: every value must come out byte for byte as
// std::to_chars writes it and read back as std::from_chars reads it.
#include "base/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json_writer.hpp"

namespace {

// Without a precision, to_chars gives the fewest digits that read back to the same T, so a float
// and the double it widens to can yield different text. No terminator is written; the string's end
// comes from res.ptr.
template <typename T>
std::string to_chars_text(T value, std::chars_format format) {
  // The longest fixed text comes from tiny doubles: 5e-324 needs 324 decimals, so every double
  // stays under 350 characters and fits.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, res.ptr);
}

// Copying the bytes avoids the undefined behaviour of a pointer cast. Every bit pattern is
// possible, NaN and infinity included, so callers filter with std::isfinite.
double double_of_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

float float_of_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Values where a layout goes wrong first: zeros, powers of ten and their
// neighbours, the ends of the ranges, long digit strings.
std::vector<double> edge_doubles() {
  // 5e-324 is the smallest subnormal double, 2.2250738585072014e-308 the smallest normal one and
  // 1.7976931348623157e308 the largest. 9007199254740993.0 is 2^53 + 1 and is stored as
  // 9007199254740992.
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 21.37, 100.0, 1e-6, 9.999999e-7, 1e21, 9.99999e20,
                           1e22, 123456789012345678.0, 9.99999e20, 9007199254740993.0, -18446744073709551616.0, 0.30000000000000004, 5e-324, 2.2250738585072014e-308,
                           1.7976931348623157e308, -1.5e-7, 4.35, 1234.5678, 1e15, 1e16, 1e17, 0.001, 12e-5};
  for (int e = -30; e <= 30; ++e) {
    const double p = std::pow(10.0, e);
    // One step either side of a power of ten changes the digit count sharply: 1000 has the
    // neighbours 999.9999999999999 and 1000.0000000000001.
    v.insert(v.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)});
  }
  return v;
}

TEST(NumberText, ShortestTextLaidOutAsTheCxxLibraryLaysItOut) {
  std::vector<double> values = edge_doubles();
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    const double d = double_of_bits(rng());
    if (std::isfinite(d)) values.push_back(d);
    // The low 32 bits of a draw, taken as signed hundredths, give values from -21474836.48 to
    // 21474836.47.
    values.push_back(static_cast<double>(static_cast<std::int32_t>(rng())) / 100.0);  // everyday values
  }
  for (double d : values) {
    SCOPED_TRACE(to_chars_text(d, std::chars_format::scientific));
    // Comparing text rather than numbers also catches a lost sign on -0.0, which == on doubles
    // would miss.
    ASSERT_EQ(base::ExponentText(d), to_chars_text(d, std::chars_format::scientific));
    if (std::fabs(d) < 1e30) {
      ASSERT_EQ(base::PlainText(d), to_chars_text(d, std::chars_format::fixed));
    }
  }
}

TEST(NumberText, FloatsKeepTheirOwnShortestDigits) {
  std::vector<float> values = {0.0f, -0.0f, 21.37f, 0.1f, 3.14159f, 1e-10f, 16777216.0f, 3.4028235e38f, 1e-45f};
  std::mt19937 rng(1216);
  // Each draw is 32 bits wide, so any float pattern can turn up, subnormals included.
  for (int i = 0; i < 20000; ++i) {
    const float f = float_of_bits(rng());
    if (std::isfinite(f)) values.push_back(f);
  }
  for (float f : values) {
    SCOPED_TRACE(to_chars_text(f, std::chars_format::scientific));
    ASSERT_EQ(base::ExponentText(f), to_chars_text(f, std::chars_format::scientific));
    // Carried as a double, the float reads back as the double of its digits.
    const std::string shortest = to_chars_text(f, std::chars_format::general);
    // For 21.37f the general text is "21.37", and parsing that as a double gives the value Single
    // must return, not the widened float.
    double expected = 0;
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), expected);
    ASSERT_EQ(base::json::Single(f), expected);
  }
}

TEST(NumberText, ReadsWhatItsSyntaxAllowsAndNothingElse) {
  struct Case {
    const char* text;
    base::DecimalRead read;
  };
  // Too small is not an error but too large is: 1e-400 reads as kOk, 1e999 as kOutOfRange. A
  // leading plus, blanks, hex and anything after nan are syntax errors.
  const Case cases[] = {
      {"21.5", base::DecimalRead::kOk},        {"-0.001", base::DecimalRead::kOk},
      {".5", base::DecimalRead::kOk},          {"5.", base::DecimalRead::kOk},
      {"2.15E+1", base::DecimalRead::kOk},     {"1e-400", base::DecimalRead::kOk},
      {"INF", base::DecimalRead::kOk},         {"-infinity", base::DecimalRead::kOk},
      {"nan", base::DecimalRead::kOk},         {"-NaN", base::DecimalRead::kOk},
      {"1e999", base::DecimalRead::kOutOfRange}, {"-1e400", base::DecimalRead::kOutOfRange},
      {"", base::DecimalRead::kSyntax},        {"-", base::DecimalRead::kSyntax},
      {".", base::DecimalRead::kSyntax},       {"+1", base::DecimalRead::kSyntax},
      {" 1", base::DecimalRead::kSyntax},      {"1 ", base::DecimalRead::kSyntax},
      {"1e", base::DecimalRead::kSyntax},      {"1e+", base::DecimalRead::kSyntax},
      {"0x1p3", base::DecimalRead::kSyntax},   {"1,5", base::DecimalRead::kSyntax},
      {"infx", base::DecimalRead::kSyntax},    {"nan(a b)", base::DecimalRead::kSyntax},
      {"--1", base::DecimalRead::kSyntax},     {"1.2.3", base::DecimalRead::kSyntax},
      {"nan(x_1)", base::DecimalRead::kSyntax}, {"NaN()", base::DecimalRead::kSyntax},
      {"nan(", base::DecimalRead::kSyntax},    {"nanx", base::DecimalRead::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double d = 42;
    ASSERT_EQ(base::ReadDecimal(c.text, d), c.read);
    if (c.read != base::DecimalRead::kOk) {
      EXPECT_EQ(d, 42) << "a failed read leaves the value alone";
    }
  }
  // Every value comes back as the nearest one, as std::from_chars gives it.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const double d = double_of_bits(rng());
    // NaN has to go because it never equals itself, so the comparison below would fail even after
    // a correct read.
    if (!std::isfinite(d)) continue;
    const std::string text = to_chars_text(d, std::chars_format::general);
    double back = 0;
    ASSERT_EQ(base::ReadDecimal(text, back), base::DecimalRead::kOk) << text;
    ASSERT_EQ(back, d) << text;
    float f = 0, expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    // std::from_chars leaves its target alone when the text is outside the float range, so for a
    // value like 1e200 expected stays 0 and the float check is skipped.
    if (std::isfinite(expected) && expected != 0) {
      ASSERT_EQ(base::ReadDecimal(text, f), base::DecimalRead::kOk) << text;
      ASSERT_EQ(f, expected) << text;
    }
  }
}

}  // namespace
