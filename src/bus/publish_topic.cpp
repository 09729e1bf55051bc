/*
 * Checks a publish topic in one pass, code point by code point, and returns an error for the first
 * thing found that is not allowed.
 */
#include "bus/publish_topic.hpp"

#include <cstdint>

#include "base/json_writer.hpp"

namespace bus {
namespace {

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The mask drops the lowest bit and the plane number, so one comparison covers the last two code
// points of each plane: 0x1FFFF & 0xFFFE gives 0xFFFE.
bool is_noncharacter(std::uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

}  // namespace

base::Status CheckPublishTopic(std::string_view topic) {
  if (topic.empty()) return base::Error("invalid publish topic: empty");
  if (topic.size() > kMaxTopicBytes) {
    return base::Error::Format("invalid publish topic: {} bytes long, at most {} allowed", topic.size(), kMaxTopicBytes);
  }
  // i counts bytes, not characters: in "é+" the wildcard is reported at byte 2.
  for (std::size_t i = 0; i < topic.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = base::json::Utf8Sequence(topic, i, cp);
    if (n == 0) return base::Error::Format("invalid publish topic: invalid UTF-8 at byte {}", i);
    if (cp == '+' || cp == '#') {
      return base::Error::Format("invalid publish topic: wildcard '{}' at byte {}", static_cast<char>(cp), i);
    }
    if (is_control(cp)) return base::Error::Format("invalid publish topic: control character U+{:04X} at byte {}", cp, i);
    if (is_noncharacter(cp)) return base::Error::Format("invalid publish topic: noncharacter U+{:04X} at byte {}", cp, i);
    i += n;
  }
  return {};
}

}  // namespace bus
