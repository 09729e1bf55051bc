#include "bus/message_scanner.hpp"

#include <array>
#include <cstdint>

#include "base/json_writer.hpp"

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
    std::array<char, base::json::kMaxDepth> closers;  // only the first `depth` are read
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
  if (!base::json::CheckDepth(raw)) return false;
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
  fault_ = base::Error::Format("malformed {} in \"{}\"", shape, what_);
  return false;
}

bool Walk::fail_not(std::string_view shape) {
  done_ = true;
  fault_ = base::Error::Format("value of \"{}\" is not {}", what_, shape);
  return false;
}

std::optional<std::string_view> Walk::next_value() {
  skip_ws();
  if (at_end()) return std::nullopt;
  const std::size_t start = pos_;
  // The walked container is one level; its values get the rest.
  switch (skip_value(text_, pos_, base::json::kMaxDepth - 1)) {
    case Skip::kOk:
      return text_.substr(start, pos_ - start);
    case Skip::kTooDeep:
      too_deep_ = true;
      done_ = true;
      fault_ = base::Error::Format("JSON value nested deeper than {} levels", base::json::kMaxDepth);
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

base::Status ScanTopLevel(std::string_view payload, std::span<const std::string_view> names,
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
      if (*name == names[k] && !found[k]) return base::Error::Format("value of \"{}\" followed by stray bytes", *name);
    }
  }
  return {};
}

}  // namespace bus::scan
