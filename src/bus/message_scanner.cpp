#include "bus/message_scanner.hpp"

#include <array>
#include <cstdint>

#include "bus/json_writer.hpp"

namespace bus::scan {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// At an opening quote: moves past the closing quote; false when the text
// ends first.
bool skip_string(std::string_view s, std::size_t& i) {
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '\\') {
      if (i >= s.size()) return false;
      ++i;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

enum class Skip { kOk, kMalformed, kTooDeep };

// Skips the value starting at s[i] (white space already skipped). An array
// or object may nest `limit` levels; the closing brackets must match.
Skip skip_value(std::string_view s, std::size_t& i, std::size_t limit) {
  const std::size_t start = i;
  const char c = s[i];
  if (c == '"') return skip_string(s, i) ? Skip::kOk : Skip::kMalformed;
  if (c == '{' || c == '[') {
    std::array<char, json::kMaxDepth> closers;  // only the first `depth` are read
    std::size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        if (!skip_string(s, i)) return Skip::kMalformed;
        continue;
      }
      ++i;
      if (d == '{' || d == '[') {
        if (depth == limit || depth == closers.size()) return Skip::kTooDeep;
        closers[depth++] = d == '{' ? '}' : ']';
      } else if (d == '}' || d == ']') {
        if (depth == 0 || closers[depth - 1] != d) return Skip::kMalformed;
        if (--depth == 0) return Skip::kOk;
      }
    }
    return Skip::kMalformed;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
  return i == start ? Skip::kMalformed : Skip::kOk;
}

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

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool check_number(std::string_view s, std::size_t& i) {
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
  return true;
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

}  // namespace

Status CheckOneValue(std::string_view s, std::size_t limit) {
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

namespace {

// Decodes a string slice (quotes included) into `out`, reusing its storage.
// Plain printable ASCII is the text itself; anything else goes through the
// JSON reader, which decodes escapes and checks UTF-8 (and NUL bytes, which
// its parser would take for the end of the text).
bool decode_string_into(std::string_view raw, std::string& out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  bool plain = true;
  for (char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '\\' || c == '"') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(inner);
    return true;
  }
  if (!json::CheckDepth(raw)) return false;
  auto j = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

}  // namespace

std::optional<std::string> DecodeString(std::string_view raw) {
  std::string out;
  if (!decode_string_into(raw, out)) return std::nullopt;
  return out;
}

void Walk::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

bool Walk::fail_malformed(std::string_view shape) {
  done_ = true;
  fault_ = Error::Format("malformed {} in \"{}\"", shape, what_);
  return false;
}

bool Walk::fail_not(std::string_view shape) {
  done_ = true;
  fault_ = Error::Format("value of \"{}\" is not {}", what_, shape);
  return false;
}

std::optional<std::string_view> Walk::next_value() {
  skip_ws();
  if (at_end()) return std::nullopt;
  const std::size_t start = pos_;
  // The walked container is one level; its values get the rest.
  switch (skip_value(text_, pos_, json::kMaxDepth - 1)) {
    case Skip::kOk:
      return text_.substr(start, pos_ - start);
    case Skip::kTooDeep:
      too_deep_ = true;
      done_ = true;
      fault_ = Error::Format("JSON value nested deeper than {} levels", json::kMaxDepth);
      return std::nullopt;
    case Skip::kMalformed:
      break;
  }
  return std::nullopt;
}

bool ObjectWalk::Next(Member& member) {
  if (done_) return false;
  skip_ws();
  if (!started_) {
    started_ = true;
    if (at_end() || text_[pos_] != '{') return fail_not("an object");
    ++pos_;
    skip_ws();
    if (!at_end() && text_[pos_] == '}') {
      done_ = true;
      return false;
    }
  } else {
    if (at_end()) return fail_malformed("object");
    if (text_[pos_] == '}') {
      done_ = true;
      return false;
    }
    if (text_[pos_] != ',') return fail_malformed("object");
    ++pos_;
    skip_ws();
  }
  if (at_end() || text_[pos_] != '"') return fail_malformed("object");
  const std::size_t name_start = pos_;
  if (!skip_string(text_, pos_)) return fail_malformed("object");
  const bool named = decode_string_into(text_.substr(name_start, pos_ - name_start), member.name);
  skip_ws();
  if (!named || at_end() || text_[pos_] != ':') return fail_malformed("object");
  ++pos_;
  auto value = next_value();
  if (!value) return too_deep_ ? false : fail_malformed("object");
  // A value runs up to the next separator: bytes after it that are neither
  // a separator nor the end of the text belong to a broken value, which is
  // not handed out.
  skip_ws();
  if (!at_end() && text_[pos_] != ',' && text_[pos_] != '}') {
    stray_after_ = member.name;
    return fail_malformed("object");
  }
  member.value = *value;
  return true;
}

bool ArrayWalk::Next(std::string_view& element) {
  if (done_) return false;
  skip_ws();
  if (!started_) {
    started_ = true;
    if (at_end() || text_[pos_] != '[') return fail_not("an array");
    ++pos_;
    skip_ws();
    if (!at_end() && text_[pos_] == ']') {
      done_ = true;
      return false;
    }
  } else {
    if (at_end()) return fail_malformed("array");
    if (text_[pos_] == ']') {
      done_ = true;
      return false;
    }
    if (text_[pos_] != ',') return fail_malformed("array");
    ++pos_;
  }
  auto value = next_value();
  if (!value) return too_deep_ ? false : fail_malformed("array");
  skip_ws();
  if (!at_end() && text_[pos_] != ',' && text_[pos_] != ']') return fail_malformed("array");
  element = *value;
  return true;
}

Status ScanTopLevel(std::string_view payload, std::span<const std::string_view> names,
                    std::span<std::optional<std::string_view>> found) {
  ObjectWalk walk(payload, "payload");
  for (Member m; walk.Next(m);) {
    for (std::size_t k = 0; k < names.size() && k < found.size(); ++k) {
      if (m.name == names[k]) {
        if (!found[k]) found[k] = m.value;
        break;
      }
    }
  }
  if (walk.too_deep()) return *walk.fault();
  if (const auto& name = walk.stray_after()) {
    for (std::size_t k = 0; k < names.size() && k < found.size(); ++k) {
      if (*name == names[k] && !found[k]) return Error::Format("value of \"{}\" followed by stray bytes", *name);
    }
  }
  return {};
}

}  // namespace bus::scan
