#include "base/json_reader.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"

namespace base::json {

Status CheckDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return Error::Format("JSON text has a NUL byte at offset {}", i);
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
        if (i < text.size() && text[i] == '\0') return Error::Format("JSON text has a NUL byte at offset {}", i);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return Error::Format("JSON value nested deeper than {} levels", limit);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i]; moves past them.
bool read_hex4(std::string_view s, std::size_t& i, std::uint32_t& unit) {
  if (s.size() - i < 4) return false;
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s[i++]);
    if (h < 0) return false;
    unit = unit * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// A string at its opening quote; moves past the closing quote.
bool check_string(std::string_view s, std::size_t& i) {
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++i >= s.size()) return false;
      const char e = s[i++];
      if (e == 'u') {
        std::uint32_t unit = 0;
        if (!read_hex4(s, i, unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate first
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
          i += 2;
          if (!read_hex4(s, i, unit) || unit < 0xDC00 || unit > 0xDFFF) return false;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = json::Utf8Sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return false;
}

// Whether a number in JSON's grammar is one a double holds: beyond its range
// (1e400, or an integer of 400 digits) the JSON library refuses the text, so
// the check does too. Only a number with an exponent or with hundreds of
// digits can be that large, and only such a one is converted.
bool number_in_range(std::string_view number) {
  if (number.size() < 300 && number.find_first_of("eE") == std::string_view::npos) return true;
  return !nlohmann::json::parse(number.begin(), number.end(), nullptr, false).is_discarded();
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, within a double's range
bool check_number(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return number_in_range(s.substr(start, i - start));
}

bool check_word(std::string_view s, std::size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

bool check_scalar(std::string_view s, std::size_t& i) {
  switch (s[i]) {
    case '"':
      return check_string(s, i);
    case 't':
      return check_word(s, i, "true");
    case 'f':
      return check_word(s, i, "false");
    case 'n':
      return check_word(s, i, "null");
    default:
      return check_number(s, i);
  }
}

template <typename J>
Result<J> parse_bounded(std::string_view text, std::size_t limit) {
  if (auto st = CheckDepth(text, limit); !st) return st.error();
  try {
    // An iterator range: the parser reads every byte and refuses trailing ones.
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

template <typename J>
std::size_t depth_of(const J& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const J*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    ++d;
    if (d > deepest) deepest = d;
    for (const auto& child : *v) todo.emplace_back(&child, d);
  }
  return deepest;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, std::size_t limit) {
  return parse_bounded<nlohmann::json>(text, limit);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, std::size_t limit) {
  return parse_bounded<nlohmann::ordered_json>(text, limit);
}

Status Validate(std::string_view s, std::size_t limit) {
  const auto not_one = [] { return Error("not one complete JSON value"); };
  std::string closers;  // of the open arrays and objects, innermost last
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };
  // Each turn reads one value (opening a container counts as reading its
  // start), then what may follow it in the container it is in.
  while (true) {
    ws();
    if (i >= s.size()) return not_one();
    const char c = s[i];
    if (c == '{' || c == '[') {
      if (closers.size() == limit) return Error::Format("JSON value nested deeper than {} levels", limit);
      closers.push_back(c == '{' ? '}' : ']');
      ++i;
      ws();
      if (i < s.size() && s[i] == closers.back()) {
        ++i;
        closers.pop_back();
      } else if (c == '{') {
        // A member name, then its value in the next turn.
        if (i >= s.size() || s[i] != '"' || !check_string(s, i)) return not_one();
        ws();
        if (i >= s.size() || s[i] != ':') return not_one();
        ++i;
        continue;
      } else {
        continue;
      }
    } else if (!check_scalar(s, i)) {
      return not_one();
    }
    // After a value: close containers that end here, or go on to the next
    // element or member.
    while (true) {
      ws();
      if (closers.empty()) return i == s.size() ? Status{} : Status(not_one());
      if (i >= s.size()) return not_one();
      if (s[i] == closers.back()) {
        ++i;
        closers.pop_back();
        continue;
      }
      if (s[i] != ',') return not_one();
      ++i;
      if (closers.back() == '}') {
        ws();
        if (i >= s.size() || s[i] != '"' || !check_string(s, i)) return not_one();
        ws();
        if (i >= s.size() || s[i] != ':') return not_one();
        ++i;
      }
      break;
    }
  }
}

std::size_t DepthOf(const nlohmann::json& value) { return depth_of(value); }
std::size_t DepthOf(const nlohmann::ordered_json& value) { return depth_of(value); }

}  // namespace base::json
