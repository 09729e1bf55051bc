/*
 * Checks the JSON text reader at its limits: nesting depth, text after a complete value, and
 * malformed input. The same texts go through the validator and the parser, and both must give the
 * listed verdict, so a change to one that the other does not follow fails here. Depth is measured
 * on raw text and also on decoded values.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Three levels give "[[[]]]", so the deepest point equals the argument; zero gives an empty text,
// which is not valid JSON.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonReader, DepthLimitAtItsBoundary) {
  EXPECT_TRUE(base::json::CheckDepth(nested_arrays(base::json::kMaxDepth)).ok());
  EXPECT_FALSE(base::json::CheckDepth(nested_arrays(base::json::kMaxDepth + 1)).ok());
  EXPECT_TRUE(base::json::Parse(nested_arrays(64)).ok());
  // The text is well formed, so only the depth limit can refuse it; the message also pins that
  // limit at 64.
  auto deep = base::json::Parse(nested_arrays(76000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "JSON value nested deeper than 64 levels");
}

TEST(JsonReader, BracketsInsideStringsDoNotCount) {
  // The escaped quote does not end the string, so the brackets after it are still text. Only the
  // object and the array [1] count, which makes the depth 2: a limit of 2 passes and 1 fails.
  const std::string text = R"({"a":"[[[[{{{{\"[[[[","b":[1]})";
  EXPECT_TRUE(base::json::CheckDepth(text, 2).ok());
  EXPECT_FALSE(base::json::CheckDepth(text, 1).ok());
}

TEST(JsonReader, OneCompleteValueOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Texts with a NUL byte carry an explicit length; without it the first would end at the NUL and
  // be the valid text "1".
  const Case cases[] = {
      {"1", true},
      {R"({"a":[1,2,{"b":null}]})", true},
      {std::string("1\0garbage", 9), false},
      {std::string("\"a\0b\"", 5), false},
      {std::string("{}\0", 3), false},
      {"1 2", false},
      {"{} x", false},
      {"", false},
      {"[1,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::Validate(c.text).ok(), c.ok) << testing::PrintToString(c.text);
    EXPECT_EQ(base::json::Parse(c.text).ok(), c.ok) << testing::PrintToString(c.text);
  }
}

// The validator reads every byte, and agrees on every case with the JSON
// library's own parser behind the depth check.
TEST(JsonReader, ValidateAgreesWithTheParser) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" [ ] ", true},
      {R"({"a":[1,-2.5e+3,0,0.25,1E2,true,false,null,"x"],"b":{"c":{}}})", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", true},
      {"-0", true},
      {"\n7\t", true},
      {"", false},
      {"  ", false},
      {std::string("1\0garbage", 9), false},
      {std::string("{}\0", 3), false},
      {std::string("\"a\0\"", 4), false},
      {"{} x", false},
      {"1 2", false},
      {"[1]]", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"({"a":1 "b":2})", false},
      {"[1}", false},
      {"{]", false},
      {"[", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"tru", false},
      {"nulll", false},
      {"NaN", false},
      {"\"abc", false},
      {"\"a\tb\"", false},
      {R"("\x")", false},
      {R"("\u12G4")", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {"\"\xc3\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"'a'", false},
      // Numbers beyond a double's range; below it they read as zero.
      {"1e400", false},
      {"[-1E+999]", false},
      {std::string(400, '9'), false},
      {"1e-400", true},
      {std::string(250, '9'), true},
      {nested_arrays(base::json::kMaxDepth), true},
      {nested_arrays(base::json::kMaxDepth + 1), false},
      {std::string(1000000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::Validate(c.text).ok(), c.ok) << testing::PrintToString(c.text);
    EXPECT_EQ(base::json::Parse(c.text).ok(), c.ok) << "parser disagrees on " << testing::PrintToString(c.text);
  }
  // An explicit limit replaces the default: four levels fail here although 64 are otherwise
  // allowed.
  EXPECT_TRUE(base::json::Validate(nested_arrays(3), 3).ok());
  EXPECT_FALSE(base::json::Validate(nested_arrays(4), 3).ok());
}

TEST(JsonReader, DepthOfDecodedValues) {
  EXPECT_EQ(base::json::DepthOf(nlohmann::json(3)), 0u);
  EXPECT_EQ(base::json::DepthOf(nlohmann::json::parse("[]")), 1u);
  // The longest path counts: outer object 1, array "a" 2, inner object 3, then the two arrays
  // under "b" 4 and 5. The empty object "c" reaches only 2.
  EXPECT_EQ(base::json::DepthOf(nlohmann::json::parse(R"({"a":[1,{"b":[[]]}],"c":{}})")), 5u);
  EXPECT_EQ(base::json::DepthOf(*base::json::Parse(nested_arrays(64))), 64u);
}

}  // namespace
