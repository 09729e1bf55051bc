/*
 * Turns a JSON value tree into text by a recursive walk that appends to one string. Both Write
 * overloads start write_value at depth 0; it sends strings and object keys through AppendString
 * and floating point values through FormatDouble. The first error passes up through the open
 * levels, and Write returns it in place of the partial text. Utf8Sequence is the UTF-8 decoder
 * that string escaping here shares with the JSON reader's checks and the logger.
 */
#include "base/json_writer.hpp"

#include <cmath>
#include <cstdint>

#include "base/number_text.hpp"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, std::uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

// The caller must ensure i < s.size(), as s[i] is read unchecked. After a return of 0, `cp` may be
// unset or half built.
std::size_t Utf8Sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b0 < 0x80) { cp = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // For E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

// On an error `out` keeps what was written so far, so the caller must discard it.
template <typename J>
Status write_value(std::string& out, const J& v, Style style, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d), '\t');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return {};
    // Kept apart from the signed case: 18446744073709551615 read as int64_t would come out as -1.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float: {
      auto text = FormatDouble(v.template get<double>());
      if (!text) return text.error();
      out += *text;
      return {};
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::array: {
      // Returning early keeps [] on one line in the indented style too.
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (style == Style::kIndented) newline(depth + 1);
        if (auto st = write_value(out, item, style, depth + 1); !st) return st;
      }
      if (style == Style::kIndented) newline(depth);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      // An iterator is used because the key is needed along with the value.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (style == Style::kIndented) newline(depth + 1);
        AppendString(out, it.key());
        out += style == Style::kIndented ? ": " : ":";
        if (auto st = write_value(out, it.value(), style, depth + 1); !st) return st;
      }
      if (style == Style::kIndented) newline(depth);
      out += '}';
      return {};
    }
    case nlohmann::json::value_t::binary:
      return Error("json: unsupported type: binary");
  }
  return Error("json: unsupported type");
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
    // without this cast.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': append_u(out, c); break;
        default:
          if (c < 0x20) append_u(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = Utf8Sequence(s, i, cp);
    if (n == 0) {
      // An invalid UTF-8 byte becomes U+FFFD, written as the character itself
      // like every other valid one, so a text read back is written the same.
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so good text after it survives: E2 41 gives U+FFFD and then A.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      append_u(out, cp);  // line and paragraph separators break JavaScript
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<std::string> FormatDouble(double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double a = std::fabs(value);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent) return PlainText(value);
  std::string text = ExponentText(value);
  // Write e-07 as e-7, as peers expect.
  std::size_t n = text.size();
  // For 1e-07, n is 5 and the erase at index 3 leaves 1e-7; e-10 has no zero there and stays.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  return text;
}

double Single(float value) {
  // NaN and infinity skip the trip through text; FormatDouble refuses them when the value is
  // written.
  if (!std::isfinite(value)) return static_cast<double>(value);
  double out = 0;
  ReadDecimal(ExponentText(value), out);
  return out;
}

Result<std::string> Write(const OrderedJson& value, Style style) {
  std::string out;
  if (auto st = write_value(out, value, style, 0); !st) return st.error();
  return out;
}

Result<std::string> Write(const Json& value, Style style) {
  std::string out;
  if (auto st = write_value(out, value, style, 0); !st) return st.error();
  return out;
}

}  // namespace base::json
