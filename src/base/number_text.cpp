#include "base/number_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <type_traits>

namespace base {
namespace {

// value = (negative ? -1 : 1) * d1.d2...dn * 10^exponent, with `digits`
// "d1d2...dn" free of leading and trailing zeros ("0" and exponent 0 for a
// zero).
struct DecimalDigits {
  bool negative = false;
  std::string digits = "0";
  int exponent = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// fmt writes the shortest digits either plainly ("0.001", "100", "21.37") or
// with an exponent ("1.5e-07", "1e+21"); both are taken apart here.
DecimalDigits digits_of(std::string_view text) {
  DecimalDigits d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string all;
  int before_point = 0;
  bool point = false;
  for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      point = true;
    } else {
      all += text[i];
      if (!point) ++before_point;
    }
  }
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = std::atoi(std::string(text.substr(i + 1)).c_str());
  }
  std::size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  if (lead == all.size()) return d;  // zero, keeping its sign
  std::size_t end = all.size();
  while (end > lead && all[end - 1] == '0') --end;
  d.digits = all.substr(lead, end - lead);
  d.exponent = exponent + before_point - static_cast<int>(lead) - 1;
  return d;
}

// Whether `text` is exactly one number as ReadDecimal takes it.
bool is_number_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::string_view rest = s.substr(i);
  if (equals_lower(rest, "inf") || equals_lower(rest, "infinity") || equals_lower(rest, "nan")) return true;
  std::size_t mantissa = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// The "C" locale, made once: the decimal point is '.' whatever the process's
// locale is. Null when it cannot be made; the process's own locale, never
// changed by the adapter, is then used.
locale_t c_locale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

template <typename T>
DecimalRead read_decimal(std::string_view text, T& out) {
  if (!is_number_text(text)) return DecimalRead::kSyntax;
  const std::string copy(text);
  errno = 0;
  T value;
  const locale_t loc = c_locale();
  if constexpr (std::is_same_v<T, float>) {
    value = loc ? ::strtof_l(copy.c_str(), nullptr, loc) : std::strtof(copy.c_str(), nullptr);
  } else {
    value = loc ? ::strtod_l(copy.c_str(), nullptr, loc) : std::strtod(copy.c_str(), nullptr);
  }
  // ERANGE with an infinite result is an overflow; with a finite one the
  // value was too small and has been rounded towards zero.
  if (errno == ERANGE && std::isinf(value)) return DecimalRead::kOutOfRange;
  out = value;
  return DecimalRead::kOk;
}

// fmt::format, not format_to: it goes straight to the formatting code in
// fmt's shared library, where format_to would compile a copy of it into the
// adapter.
template <typename T>
DecimalDigits shortest_digits(T value) {
  return digits_of(fmt::format("{}", value));
}

std::string plain_text(const DecimalDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
  } else if (d.exponent >= 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string exponent_text(const DecimalDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

// The exact decimal digits of a whole value of 2^53 or more: its 53-bit
// significand doubled as often as its binary exponent says, on a decimal
// string (no 128-bit integers on 32-bit targets).
std::string exact_whole_digits(double magnitude) {
  int binary_exponent = 0;
  const double fraction = std::frexp(magnitude, &binary_exponent);  // magnitude = fraction * 2^binary_exponent
  const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  std::string digits = std::to_string(significand);  // most significant first
  for (int i = 53; i < binary_exponent; ++i) {
    int carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      const int v = (*it - '0') * 2 + carry;
      *it = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) digits.insert(digits.begin(), static_cast<char>('0' + carry));
  }
  return digits;
}

}  // namespace

std::string PlainText(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude >= 9007199254740992.0) {  // 2^53: every such double is a whole number
    return (value < 0 ? "-" : "") + exact_whole_digits(magnitude);
  }
  return plain_text(shortest_digits(value));
}

std::string ExponentText(double value) { return exponent_text(shortest_digits(value)); }
std::string ExponentText(float value) { return exponent_text(shortest_digits(value)); }

DecimalRead ReadDecimal(std::string_view text, double& out) { return read_decimal(text, out); }
DecimalRead ReadDecimal(std::string_view text, float& out) { return read_decimal(text, out); }

}  // namespace base
