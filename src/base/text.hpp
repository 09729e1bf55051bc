#pragma once
// Small text helpers every layer shares.

#include <array>
#include <cstddef>
#include <string_view>

namespace base {

// True when `a` and `b` are equal with ASCII letters compared without case
// (header names, configuration keys, level names); other bytes must match.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The characters Unicode counts as white space, in UTF-8: tab to carriage
// return, blank, next line, no-break space, ogham space mark, the spaces
// from en quad to hair space, line and paragraph separator, narrow no-break
// space, medium mathematical space and ideographic space.
inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// `text` without white space (kWhiteSpace) at either end. Bytes that are not
// one of those characters whole, invalid UTF-8 included, are kept.
constexpr std::string_view TrimWhiteSpace(std::string_view text) {
  auto strip = [&text](bool front) {
    for (std::string_view space : kWhiteSpace) {
      if (front ? text.starts_with(space) : text.ends_with(space)) {
        text = front ? text.substr(space.size()) : text.substr(0, text.size() - space.size());
        return true;
      }
    }
    return false;
  };
  while (strip(true)) {
  }
  while (strip(false)) {
  }
  return text;
}

}  // namespace base
