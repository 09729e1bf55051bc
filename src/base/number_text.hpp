#pragma once
// Decimal text of binary floating-point numbers, both ways: the shortest
// digits that read back to exactly the same value, laid out in plain or
// exponent notation, and decimal text read back to the nearest value.
//
// The digits come from fmt's shortest formatting and the reading from the C
// library's strtod/strtof in the "C" locale, both already resident in the
// adapter; the C++ library's own floating-point <charconv> code would keep
// pages of libstdc++ resident that nothing else touches.

#include <string>
#include <string_view>

namespace base {

// The shortest decimal text that reads back as exactly `value` (finite),
// laid out as std::to_chars lays it out:
// - plain, no exponent: "123.45", "0.00000015", "-0"; a whole value of 2^53
//   or more, whose shortest digits would stand for another whole number once
//   padded with zeros, comes out exactly ("999999000000000032768");
// - with an exponent of at least two digits: "1.2345e+02", "1.5e-07", "1e+21";
//   a float by its own shortest digits (21.37f gives "2.137e+01").
std::string PlainText(double value);
std::string ExponentText(double value);
std::string ExponentText(float value);

enum class DecimalRead {
  kOk,          // the whole text is a number; the value is set
  kSyntax,      // not a number, or not only a number
  kOutOfRange,  // a number whose magnitude is beyond the type's largest value
};

// Reads the whole of `text`: an optional '-', then digits with an optional
// '.' and an optional exponent ("e-7", "E+21"), or "inf", "infinity", "nan"
// in any case. No '+', no white space, no hexadecimal, no "nan(chars)". A value
// too small for the type rounds towards zero; one too large is kOutOfRange.
DecimalRead ReadDecimal(std::string_view text, double& out);
DecimalRead ReadDecimal(std::string_view text, float& out);

}  // namespace base
