// Which publish topics the broker would refuse: each class of bad character,
// the wildcards, invalid UTF-8, and the length bound at its edge.

#include "bus/publish_topic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One topic and the verdict expected for it. The error is matched as a part of the text, so a case
// names as much of the message as it wants to pin down.
struct TopicCase {
  const char* name;
  std::string topic;
  const char* error;  // part of the error text, nullptr when the topic is accepted
};

// The text before `middle` is 23 bytes long, which is why a bad first byte in it is reported at
// byte 23, counting from zero.
std::string with(const std::string& middle) { return "pt:j1/mt:rsp/rt:app/rn:" + middle + "/ad:1"; }

// Exactly `n` bytes, ending in a multi-byte character so the bound is counted
// in bytes, not characters.
std::string bytes_long(std::size_t n) { return std::string(n - 2, 'a') + "\xC3\xA9"; }

// Cases sit on both sides of each boundary: U+FDCF passes and U+FDD0 fails, U+FDEF fails and
// U+FDF0 passes. The length bound is the largest value of MQTT's two-byte string length: 65533
// letters plus a two-byte character make 65535 bytes and pass, one letter more fails.
TEST(CheckPublishTopic, RefusesWhatTheBrokerRefusesAndAcceptsTheRest) {
  // The U+0000 case gives its length explicitly, since a string built from the bare literal would
  // end at the zero byte and hold just "a".
  const TopicCase cases[] = {
      {"bus topic", "pt:j1/mt:rsp/rt:app/rn:hub/ad:1", nullptr},
      {"levels with blanks and empty levels", "/a b//c/", nullptr},
      {"two-byte character", with("caf\xC3\xA9"), nullptr},
      {"U+00A0 after the C1 range", with("\xC2\xA0"), nullptr},
      {"U+FDCF before the noncharacters", with("\xEF\xB7\x8F"), nullptr},
      {"U+FDF0 after the noncharacters", with("\xEF\xB7\xB0"), nullptr},
      {"U+FFFD", with("\xEF\xBF\xBD"), nullptr},
      {"U+10FFFD", with("\xF4\x8F\xBF\xBD"), nullptr},
      {"65535 bytes", bytes_long(65535), nullptr},

      {"empty", "", "empty"},
      {"65536 bytes", bytes_long(65536), "65536 bytes long, at most 65535"},
      {"multi-level wildcard", "pt:j1/mt:rsp/#", "wildcard '#' at byte 13"},
      {"single-level wildcard", "pt:j1/+/rt:app", "wildcard '+' at byte 6"},
      {"wildcard inside a level", with("a#b"), "wildcard '#'"},
      {"U+0000", with(std::string("a\0b", 3)), "control character U+0000"},
      {"U+0001", with("\x01"), "control character U+0001"},
      {"U+001F", with("\x1F"), "control character U+001F"},
      {"line feed", with("\n"), "control character U+000A"},
      {"U+007F", with("\x7F"), "control character U+007F"},
      {"U+0080", with("\xC2\x80"), "control character U+0080"},
      {"U+009F", with("\xC2\x9F"), "control character U+009F"},
      {"U+FDD0", with("\xEF\xB7\x90"), "noncharacter U+FDD0"},
      {"U+FDEF", with("\xEF\xB7\xAF"), "noncharacter U+FDEF"},
      {"U+FFFE", with("\xEF\xBF\xBE"), "noncharacter U+FFFE"},
      {"U+FFFF", with("\xEF\xBF\xBF"), "noncharacter U+FFFF"},
      {"U+1FFFE", with("\xF0\x9F\xBF\xBE"), "noncharacter U+1FFFE"},
      {"U+10FFFF", with("\xF4\x8F\xBF\xBF"), "noncharacter U+10FFFF"},
      {"lone continuation byte", with("\x80"), "invalid UTF-8 at byte 23"},
      {"truncated sequence at the end", "abc\xE2\x82", "invalid UTF-8 at byte 3"},
      {"overlong slash", with("\xC0\xAF"), "invalid UTF-8"},
      {"surrogate", with("\xED\xA0\x80"), "invalid UTF-8"},
      {"past U+10FFFF", with("\xF4\x90\x80\x80"), "invalid UTF-8"},
      {"byte 0xFF", with("\xFF"), "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = bus::CheckPublishTopic(c.topic);
    // A null error marks a topic that has to be accepted; the text checks below must not run for
    // it, because there is no error to read.
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      continue;
    }
    // Ends the whole test on a wrongly accepted topic, as the next lines read an error that would
    // not exist.
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("invalid publish topic: "), std::string::npos) << st.error().text();
    // Checked apart from the common prefix, so that a refusal for the wrong reason fails too.
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
  }
}

}  // namespace
