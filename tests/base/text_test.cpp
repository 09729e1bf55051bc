#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every character Unicode lists as white space goes at either end, in any
// mix; anything else stays, inside the text too, and so do bytes that only
// begin such a character or are not UTF-8 at all.
TEST(TextTest, TrimWhiteSpace) {
  for (std::string_view space : base::kWhiteSpace) {
    const std::string s(space);
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(base::TrimWhiteSpace(s), "");
    EXPECT_EQ(base::TrimWhiteSpace(s + "a" + s + "b" + s + s), "a" + s + "b");
  }
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC2\xA0\xE3\x80\x80 \xE2\x80\x83", ""},                      // no-break, ideographic, em space
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},                    // zero width space: not white space
      {"\xC2\xA1x\xC2", "\xC2\xA1x\xC2"},                              // inverted mark; a lone lead byte
      {"\xE2\x80" " abc", "\xE2\x80" " abc"},                          // a cut space character
      {"\xA0\xC2\xA0", "\xA0"},                                        // a stray continuation byte
      {"caf\xC3\xA9\xE2\x80\xAF", "caf\xC3\xA9"},                      // narrow no-break space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                              // byte order mark: not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimWhiteSpace(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
