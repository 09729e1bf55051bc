/*
 * Pins down the exact bytes base::json::Write produces for numbers, strings and nested documents.
 * The tests build a value, write it and compare the dereferenced result with literal text; for
 * non-finite numbers only the failed result is checked. They share no state, so their order does
 * not matter.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using base::json::Json;
using base::json::OrderedJson;
using base::json::Style;

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {22.0, "22"},          {21.5, "21.5"},           {0.1, "0.1"},   {-2.5, "-2.5"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.234e-10, "1.234e-10"}, {0.0, "0"},          {1.001, "1.001"},
  };
  for (const auto& c : cases) {
    auto r = base::json::Write(Json(c.in));
    ASSERT_TRUE(r.ok()) << c.out;
    EXPECT_EQ(*r, c.out);
  }
  // 21.37 has no exact float, so plain widening to double would bring extra digits; Single has to
  // return the double of the float's short text.
  EXPECT_EQ(*base::json::Write(Json(base::json::Single(21.37f))), "21.37");
  // This is -(2^53 + 1), which no double holds: a detour through double would end in 992.
  EXPECT_EQ(*base::json::Write(Json(std::int64_t{-9007199254740993})), "-9007199254740993");
}

TEST(JsonWriter, NonFiniteFails) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    OrderedJson doc = {{"a", 1}, {"b", {v}}};
    auto r = base::json::Write(doc);
    EXPECT_FALSE(r.ok());
  }
}

TEST(JsonWriter, StringsEscapeHtmlAndControls) {
  // U+2028 (\xe2\x80\xa8) is escaped although it is valid UTF-8.
  auto r = base::json::Write(Json("<a>&\"\\\n\t\x01\xe2\x80\xa8\xff"));
  EXPECT_EQ(*r, R"("\u003ca\u003e\u0026\"\\\n\t\u0001\u2028)" "\xEF\xBF\xBD\"");
  // A text read back is written the same: the replacement is the character.
  EXPECT_EQ(*base::json::Write(Json("a\xff")), *base::json::Write(Json("a\xEF\xBF\xBD")));
  EXPECT_EQ(*base::json::Write(Json("æøå")), "\"æøå\"");
}

TEST(JsonWriter, KeyOrderAndForms) {
  OrderedJson doc;
  doc["z"] = 1;
  doc["a"] = Json{{"y", true}, {"b", nullptr}};  // map: sorted
  doc["list"] = {1, 2};
  doc["empty"] = OrderedJson::array();
  doc["obj"] = OrderedJson::object();
  EXPECT_EQ(*base::json::Write(doc), R"({"z":1,"a":{"b":null,"y":true},"list":[1,2],"empty":[],"obj":{}})");
  EXPECT_EQ(*base::json::Write(doc, Style::kIndented),
            "{\n\t\"z\": 1,\n\t\"a\": {\n\t\t\"b\": null,\n\t\t\"y\": true\n\t},\n\t\"list\": [\n\t\t1,\n\t\t2\n\t],"
            "\n\t\"empty\": [],\n\t\"obj\": {}\n}");
}
