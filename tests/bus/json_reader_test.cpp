/*
 * Holds the JSON reader to one depth limit, to one complete value per text, and to a correct depth
 * count for decoded values. The same generated bracket runs feed both the text check and the
 * parser, so the two cannot drift apart on the limit unnoticed.
 */
#include "bus/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonReader, DepthLimitAtItsBoundary) {
  EXPECT_TRUE(bus::json::CheckDepth(nested_arrays(bus::json::kMaxDepth)).ok());
  EXPECT_FALSE(bus::json::CheckDepth(nested_arrays(bus::json::kMaxDepth + 1)).ok());
  EXPECT_TRUE(bus::json::Parse(nested_arrays(64)).ok());
  auto deep = bus::json::Parse(nested_arrays(76000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "JSON value nested deeper than 64 levels");
}

TEST(JsonReader, BracketsInsideStringsDoNotCount) {
  // The outer object and the array under "b" make two levels. The brackets inside "a", even those
  // after the escaped quote, add none.
  const std::string text = R"({"a":"[[[[{{{{\"[[[[","b":[1]})";
  EXPECT_TRUE(bus::json::CheckDepth(text, 2).ok());
  EXPECT_FALSE(bus::json::CheckDepth(text, 1).ok());
}

TEST(JsonReader, OneCompleteValueOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Explicit lengths keep the NUL bytes; a plain literal would end at the first one.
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
    EXPECT_EQ(bus::json::Validate(c.text).ok(), c.ok) << testing::PrintToString(c.text);
    EXPECT_EQ(bus::json::Parse(c.text).ok(), c.ok) << testing::PrintToString(c.text);
  }
}

TEST(JsonReader, DepthOfDecodedValues) {
  EXPECT_EQ(bus::json::DepthOf(nlohmann::json(3)), 0u);
  EXPECT_EQ(bus::json::DepthOf(nlohmann::json::parse("[]")), 1u);
  // Deepest path: object 1, array 2, object 3, array 4, empty array 5.
  EXPECT_EQ(bus::json::DepthOf(nlohmann::json::parse(R"({"a":[1,{"b":[[]]}],"c":{}})")), 5u);
  EXPECT_EQ(bus::json::DepthOf(*bus::json::Parse(nested_arrays(64))), 64u);
}

}  // namespace
