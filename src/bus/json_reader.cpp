/*
 * Parses, validates and measures JSON with a bound on nesting. Text first passes CheckDepth, a
 * flat scan, and only then reaches the nlohmann parser, so input nested too deeply is refused
 * before any value is built. Parser exceptions are turned into returned errors.
 */
#include "bus/json_reader.hpp"

#include <utility>
#include <vector>

namespace bus::json {

// Brackets inside strings do not count, and bracket kinds are not matched, which is left to the
// parser. "[{}]" reaches depth 2, so it passes a limit of 2 and fails a limit of 1.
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
        // Without the guard an unmatched closing bracket would wrap the unsigned depth to a huge
        // number.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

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
  // An explicit stack instead of recursion, so a deep value cannot exhaust the call stack. A
  // scalar gives 0, [] gives 1 and {"a":[1]} gives 2.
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

Status Validate(std::string_view text, std::size_t limit) {
  if (auto st = CheckDepth(text, limit); !st) return st.error();
  // accept only checks the syntax; it builds no value and gives no reason, hence the fixed error
  // text.
  if (!nlohmann::json::accept(text.begin(), text.end())) return Error("not one complete JSON value");
  return {};
}

std::size_t DepthOf(const nlohmann::json& value) { return depth_of(value); }
std::size_t DepthOf(const nlohmann::ordered_json& value) { return depth_of(value); }

}  // namespace bus::json
