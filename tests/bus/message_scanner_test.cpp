#include "bus/message_scanner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

namespace scan = bus::scan;

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A walk over an object written out as "name=value;" per member, and "!"
// when it ended at a fault.
std::string walk_object(std::string_view text) {
  std::string out;
  scan::ObjectWalk walk(text, "v");
  for (scan::Member m; walk.Next(m);) out += m.name + "=" + std::string(m.value) + ";";
  if (walk.fault()) out += "!";
  return out;
}

std::string walk_array(std::string_view text) {
  std::string out;
  scan::ArrayWalk walk(text, "v");
  for (std::string_view e; walk.Next(e);) out += std::string(e) + ";";
  if (walk.fault()) out += "!";
  return out;
}

TEST(MessageScanner, ObjectMembers) {
  struct Case {
    std::string text;
    std::string members;
  } cases[] = {
      {"{}", ""},
      {" {\n} ", ""},
      {R"({"a":1,"b" : "x" , "c":[1,{"d":2}],"e":{"f":[]}})", R"(a=1;b="x";c=[1,{"d":2}];e={"f":[]};)"},
      // Quotes, brackets and braces inside strings are text.
      {R"({"a":"}\"]{","b":["]"]})", R"(a="}\"]{";b=["]"];)"},
      // Names have their escapes decoded; repeated names are all handed out.
      {R"({"\u0061":1,"a":2})", "a=1;a=2;"},
      // A member is handed out only when its value is properly ended.
      {R"({"a":1,"b":2 "c":3})", "a=1;!"},
      {R"({"a":{} x})", "!"},
      {R"({"a":1)", "a=1;!"},
      {R"({"a":1,})", "a=1;!"},
      {R"({"a":[1})", "!"},
      {R"({"a":[1,{]}]})", "!"},
      {R"({"a" 1})", "!"},
      {R"({a:1})", "!"},
      {R"({"a":})", "!"},
      {R"({"a":"x)", "!"},
      {R"(["a"])", "!"},
      {"", "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_object(c.text), c.members) << c.text;
}

TEST(MessageScanner, ArrayElements) {
  struct Case {
    std::string text;
    std::string elements;
  } cases[] = {
      {"[]", ""},
      {"[ ]", ""},
      {R"([1, "a,b" ,{"c":[2]},true,null])", R"(1;"a,b";{"c":[2]};true;null;)"},
      {"[1,,2]", "1;!"},
      {"[1,2", "1;2;!"},
      {"[1 2]", "!"},
      {"[1,]", "1;!"},
      {"{}", "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_array(c.text), c.elements) << c.text;
}

// The walked container is one level; its values may nest one level less
// than the limit. Deeper nesting is a fault of its own.
TEST(MessageScanner, NestingLimit) {
  const std::size_t inner = base::json::kMaxDepth - 1;
  EXPECT_EQ(walk_array("[" + nested_arrays(inner) + "]"), nested_arrays(inner) + ";");
  for (std::size_t levels : {inner + 1, std::size_t{1000000}}) {
    const std::string text = "[1," + nested_arrays(levels) + "]";
    scan::ArrayWalk walk(text, "v");
    std::string_view e;
    ASSERT_TRUE(walk.Next(e));
    EXPECT_FALSE(walk.Next(e));
    ASSERT_TRUE(walk.fault());
    EXPECT_TRUE(walk.too_deep());
    EXPECT_EQ(walk.fault()->text(), "JSON value nested deeper than 64 levels");
  }
  // A structural fault is not a depth fault.
  scan::ObjectWalk broken(R"({"a":[})", "v");
  scan::Member m;
  EXPECT_FALSE(broken.Next(m));
  ASSERT_TRUE(broken.fault());
  EXPECT_FALSE(broken.too_deep());
}

TEST(MessageScanner, DecodeString) {
  struct Case {
    std::string raw;
    std::optional<std::string> text;
  } cases[] = {
      {R"("plain text")", "plain text"},
      {R"("")", ""},
      {R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")", "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {"\"\xc3\"", std::nullopt},              // broken UTF-8
      {"\"a\tb\"", std::nullopt},              // a raw control character
      {std::string("\"a\0b\"", 5), std::nullopt},  // a NUL byte
      {R"("\x")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {"abc", std::nullopt},
      {R"("abc)", std::nullopt},
      {"\"", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan::DecodeString(c.raw), c.text) << c.raw;
}

TEST(MessageScanner, TopLevelKeys) {
  constexpr std::array<std::string_view, 3> names = {"type", "val", "props"};
  struct Case {
    std::string payload;
    std::array<std::optional<std::string_view>, 3> found;
    bool error;
  } cases[] = {
      {R"({"val":[1],"type":"t","x":{"type":"inner"}})", {R"("t")", "[1]", std::nullopt}, false},
      // The first occurrence counts.
      {R"({"type":"a","type":"b"})", {R"("a")", std::nullopt, std::nullopt}, false},
      // A fault ends the scan; what was found before it stays.
      {R"({"type":"t","val": ,"props":{}})", {R"("t")", std::nullopt, std::nullopt}, false},
      {R"({"type":"t","x":1 2,"val":3})", {R"("t")", std::nullopt, std::nullopt}, false},
      {"[1]", {}, false},
      {"", {}, false},
      // A wanted key whose value runs into stray bytes refuses the payload,
      // unless that key was found before.
      {R"({"val":{} x})", {}, true},
      {R"({"val":1,"val":2 x})", {std::nullopt, "1", std::nullopt}, false},
      // Too deep anywhere the scan passes.
      {R"({"type":"t","x":)" + nested_arrays(base::json::kMaxDepth) + "}", {}, true},
      {R"({"type":"t","x":)" + nested_arrays(base::json::kMaxDepth - 1) + "}", {R"("t")", std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    std::array<std::optional<std::string_view>, 3> found;
    auto st = scan::ScanTopLevel(c.payload, names, found);
    EXPECT_EQ(!st.ok(), c.error) << c.payload;
    if (st.ok()) {
      EXPECT_EQ(found, c.found) << c.payload;
    }
  }
}

}  // namespace
