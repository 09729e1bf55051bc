#pragma once
// What the broker accepts as the topic of a publication. A topic taken from a
// message (a request's "resp_to") is outside input: a broker drops the
// connection of a client that publishes to a topic it refuses, so every topic
// is checked before it reaches the MQTT client.

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace bus {

// Longest topic an MQTT packet can carry: its length is a 16-bit field.
inline constexpr std::size_t kMaxTopicBytes = 65535;

// No error when `topic` can be published to. Refused: an empty topic, one
// longer than kMaxTopicBytes bytes, the wildcards "+" and "#", invalid UTF-8,
// U+0000 and the other control characters (U+0001..U+001F, U+007F..U+009F),
// and the Unicode noncharacters (U+FDD0..U+FDEF, and U+xxFFFE and U+xxFFFF of
// every plane). The error names what was found and where.
base::Status CheckPublishTopic(std::string_view topic);

}  // namespace bus
