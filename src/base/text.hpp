#pragma once
// Small text helpers every layer shares.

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

}  // namespace base
