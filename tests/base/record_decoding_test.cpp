/*
 * Tests decoding of JSON onto a record that already holds values. A sample record is decoded field
 * by field and written back as compact JSON, so one string comparison shows both what changed and
 * what was kept. The parameterized cases run that round trip from the same starting record, each
 * with its own document and expected error text. The last test calls base::DecodeField directly to
 * cover the options a caller can pass and the field types the sample record lacks.
 */
#include "base/record_decoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json_writer.hpp"

namespace decoding_sample {

struct Limits {
  std::int32_t low = 0;
  std::int32_t high = 0;
};

// Nothing here calls this by name. base::DecodeField reaches it for a field of type Limits, and it
// stands in the namespace of Limits so that argument-dependent lookup can find it. Since it
// assigns through the existing object, a document that gives only one bound leaves the other as it
// was.
void DecodeRecord(const nlohmann::json& j, Limits& v) {
  base::DecodeField(j, "low", v.low);
  base::DecodeField(j, "high", v.high);
}

// A small record with the field kinds a stored record has.
struct Record {
  std::string name;
  std::int32_t count = 0;
  // Null and an empty list are different states: an optional without a value is written as null,
  // an empty vector as [].
  std::optional<std::vector<std::string>> tags;
  Limits limits;
  double ratio = 0;
};

// The decoding error's text, or an empty one.
std::string Decode(const nlohmann::json& doc, Record& r) {
  try {
    // A null document counts as nothing to decode: the record stays as it is and no error is
    // reported.
    if (doc.is_null()) return {};
    // Thrown inside the try block so that a document of the wrong type comes back as text through
    // the same catch as a bad field.
    if (!doc.is_object()) throw base::DecodeError(base::DescribeValue(doc), "Record");
    // Fields are decoded in this order and the first error ends the run without undoing earlier
    // ones. With {"name":"m","tags":["ok",1]} the name is already "m" when the list is refused,
    // and the old tags stay.
    base::DecodeField(doc, "name", r.name);
    base::DecodeField(doc, "count", r.count);
    base::DecodeField(doc, "tags", r.tags);
    base::DecodeField(doc, "limits", r.limits);
    base::DecodeField(doc, "ratio", r.ratio);
  } catch (const base::DecodeError& e) {
    return e.what();
  }
  return {};
}

// The ordered JSON type keeps keys in the order they are inserted. The expected strings are
// compared as text, so moving a line here breaks every overlay case.
nlohmann::ordered_json Encode(const Record& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = r.name;
  j["count"] = r.count;
  j["tags"] = base::EncodeList(r.tags);
  // A braced list whose elements are all pairs starting with a string becomes an object, not an
  // array of arrays.
  j["limits"] = {{"low", r.limits.low}, {"high", r.limits.high}};
  j["ratio"] = r.ratio;
  return j;
}

}  // namespace decoding_sample

namespace {

// The label doubles as the last part of the test name, so it must be unique and use only letters,
// digits and underscores.
struct OverlayCase {
  const char* label;
  std::string document;
  std::string error;     // empty: decoding succeeds
  std::string expected;  // the record afterwards, written compactly
};
// The case prints as its label in the test output.
void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.label; }

class OverlayTest : public ::testing::TestWithParam<OverlayCase> {};

// Every case starts from name "n", count 7, tags "a" and "b", limits 1 and 9, and ratio 0 from the
// default. The record is compared after a failure too, which pins what a refused document leaves
// behind.
TEST_P(OverlayTest, DecodesOntoExistingRecord) {
  const OverlayCase& c = GetParam();
  decoding_sample::Record record;
  record.name = "n";
  record.count = 7;
  record.tags = std::vector<std::string>{"a", "b"};
  record.limits = {1, 9};
  const std::string error = decoding_sample::Decode(nlohmann::json::parse(c.document), record);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(*base::json::Write(decoding_sample::Encode(record)), c.expected);
}

// Null resets the optional list but leaves text and nested records alone. For integers the cases
// sit on the edge of int32: -2147483648 is accepted and 2147483648, one above the maximum, is
// refused. Errors name a nested field by its dotted path, such as limits.low, but a list element
// only by its list.
INSTANTIATE_TEST_SUITE_P(
    Rules, OverlayTest,
    ::testing::Values(
        OverlayCase{"empty_keeps_all", "{}", "",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"unknown_keys_ignored", R"({"other":1,"count":8})", "",
                    R"({"name":"n","count":8,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"key_regardless_of_case", R"({"NaMe":"x","COUNT":3})", "",
                    R"({"name":"x","count":3,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"exact_key_wins", R"({"Name":"upper","name":"exact"})", "",
                    R"({"name":"exact","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"list_replaced_whole", R"({"tags":["z"]})", "",
                    R"({"name":"n","count":7,"tags":["z"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"empty_list_kept_empty", R"({"tags":[]})", "",
                    R"({"name":"n","count":7,"tags":[],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"null_empties_list_keeps_scalars", R"({"tags":null,"name":null,"limits":null})", "",
                    R"({"name":"n","count":7,"tags":null,"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"nested_record_merged", R"({"limits":{"HIGH":20}})", "",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":20},"ratio":0})"},
        OverlayCase{"fraction_for_integer", R"({"count":2.5})",
                    "cannot unmarshal number 2.5 into field count of type int32",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"out_of_range_integer", R"({"limits":{"low":2147483648}})",
                    "cannot unmarshal number 2147483648 into field limits.low of type int32",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"smallest_integer_fits", R"({"count":-2147483648})", "",
                    R"({"name":"n","count":-2147483648,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"wrong_element_type", R"({"name":"m","tags":["ok",1]})",
                    "cannot unmarshal number 1 into field tags of type string",
                    R"({"name":"m","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"object_for_text", R"({"name":{}})", "cannot unmarshal object into field name of type string",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"text_for_record", R"({"limits":"x"})", "cannot unmarshal string into field limits of type object",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":0})"},
        OverlayCase{"integer_for_double", R"({"ratio":2})", "",
                    R"({"name":"n","count":7,"tags":["a","b"],"limits":{"low":1,"high":9},"ratio":2})"}),
    [](const auto& info) { return std::string(info.param.label); });

// The rules a caller chooses: keys matched exactly (bus records), the type a
// record of the wrong type is refused as, a map of texts merged, and any
// JSON value taken as it stands (null included) within the depth bound.
TEST(DecodeField, FollowsTheRulesTheCallerChooses) {
  const nlohmann::json doc = nlohmann::json::parse(
      R"({"Name":"any case","limits":"x","label":{"nb":"Hei"},"bad_label":{"en":null},"any":null})");
  std::string name = "kept";
  // With exact matching "Name" is not "name", so the key counts as absent, which is no error and
  // leaves the variable alone. The same call with default options then finds it.
  base::DecodeField(doc, "name", name, {.keys = base::KeyMatch::kExact});
  EXPECT_EQ(name, "kept");
  base::DecodeField(doc, "name", name);
  EXPECT_EQ(name, "any case");

  decoding_sample::Limits limits;
  try {
    // The given name takes the place of the word "object" that the text_for_record case gets in
    // its message.
    base::DecodeField(doc, "limits", limits, {.record_type = "Limits"});
    // Reached only if nothing was thrown; without it a decode that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "a text for a record decoded";
  } catch (const base::DecodeError& e) {
    EXPECT_STREQ(e.what(), "cannot unmarshal string into field limits of type Limits");
  }

  // The map starts with "en" so that a merge can be told from a replacement: "nb" is added and
  // "en" must survive.
  std::optional<std::map<std::string, std::string>> label = std::map<std::string, std::string>{{"en", "Hi"}};
  base::DecodeField(doc, "label", label);
  EXPECT_EQ(label, (std::map<std::string, std::string>{{"en", "Hi"}, {"nb", "Hei"}}));
  try {
    // Null is refused as a value inside a map, although null for a plain text field keeps the old
    // text. The map key joins the path, hence bad_label.en.
    base::DecodeField(doc, "bad_label", label);
    ADD_FAILURE() << "null for a label's text decoded";
  } catch (const base::DecodeError& e) {
    EXPECT_STREQ(e.what(), "cannot unmarshal null into field bad_label.en of type string");
  }

  // Starts as 5 so that a null afterwards proves the value was overwritten and not skipped.
  nlohmann::json any = 5;
  base::DecodeField(doc, "any", any);
  EXPECT_TRUE(any.is_null());
  nlohmann::json deep = nlohmann::json::array();
  // Each pass wraps the previous value in one more array, so 70 passes around the innermost empty
  // one make 71 levels, past the limit of 64.
  for (int i = 0; i < 70; ++i) deep = nlohmann::json::array({deep});
  try {
    base::DecodeField(nlohmann::json{{"deep", deep}}, "deep", any);
    ADD_FAILURE() << "a value deeper than the bound decoded";
  } catch (const base::DecodeError& e) {
    EXPECT_STREQ(e.what(), "cannot unmarshal a value nested deeper than 64 levels into field deep of type any JSON value");
  }
}

}  // namespace
