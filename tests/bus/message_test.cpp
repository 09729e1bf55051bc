#include "bus/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>

#include "bus/inclusion_report.hpp"
#include "base/json_reader.hpp"

namespace {

using bus::MsgValue;
using bus::NewMessageFromBytes;
using bus::QuibMessage;

// A message with fixed bookkeeping fields, so its JSON text is known.
QuibMessage fixed(std::string val_t, MsgValue value) {
  // Tags, Properties, CorrelationID, ResponseToTopic, Source and Topic keep their defaults.
  // fixed_json relies on that: it writes null, null and "" for the first three and has no key for
  // the rest.
  QuibMessage m;
  m.Type = "evt.x.report";
  m.Service = "svc";
  m.ValueType = std::move(val_t);
  m.Value = std::move(value);
  m.Version = "1";
  m.CreationTime = "T";
  m.UID = "U";
  return m;
}

// val is pasted in as JSON text, so the caller supplies the quotes of a string itself. The key
// order here is the order the writer is held to, since results are compared byte for byte.
std::string fixed_json(std::string_view val_t, std::string_view val) {
  return std::string(R"({"type":"evt.x.report","serv":"svc","val_t":")") + std::string(val_t) + R"(","val":)" +
         std::string(val) + R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"T","uid":"U"})";
}

TEST(QuibMessageWrite, NewMessageLayout) {
  auto m = bus::NewMessage("evt.sensor.report", "sensor_temp", "float", 21.5);
  auto out = m.SerializeToJson();
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The clock, the zone and the random id differ from run to run, so those parts are matched by
  // shape: no fraction or one to three digits, then Z or a numeric offset. The rest, key order
  // included, is literal.
  std::regex layout(
      R"re(\{"type":"evt\.sensor\.report","serv":"sensor_temp","val_t":"float","val":21\.5,"tags":null,"props":null,)re"
      R"re("ver":"1","corid":"","ctime":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?(Z|[+-]\d\d:\d\d)",)re"
      R"re("uid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
  EXPECT_TRUE(std::regex_match(*out, layout)) << *out;

  // Optional keys appear, in their place, once set.
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  m.Source = "adax";
  m.Topic = "t";
  m.Properties = bus::Props{{"unit", "C"}};
  m.Tags = bus::Tags{"a", "b"};
  out = m.SerializeToJson();
  ASSERT_TRUE(out.ok());
  // resp_to and src belong between corid and ctime, and topic goes last. The earlier pattern has
  // none of these three keys, so together the two show that unset ones are left out instead of
  // being written empty.
  std::regex full(
      R"(\{"type":"[^"]+","serv":"[^"]+","val_t":"float","val":21\.5,"tags":\["a","b"\],"props":\{"unit":"C"\},)"
      R"("ver":"1","corid":"","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"adax","ctime":"[^"]+","uid":"[^"]+","topic":"t"\})");
  EXPECT_TRUE(std::regex_match(*out, full)) << *out;
}

TEST(QuibMessageWrite, RequestGivesOnlyCorrelationId) {
  auto req = bus::NewMessage("cmd.x.get", "svc", "null", std::monostate{});
  // These three are filled in on the request so that copying them into the reply by mistake would
  // show up below.
  req.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:other/ad:1";
  req.Source = "other";
  req.Topic = "t";
  auto rsp = bus::NewMessage("evt.x.report", "svc", "string", "v", std::nullopt, std::nullopt, &req);
  EXPECT_EQ(rsp.CorrelationID, req.UID);
  EXPECT_NE(rsp.UID, req.UID);
  EXPECT_EQ(rsp.ResponseToTopic, "");
  EXPECT_EQ(rsp.Source, "");
  EXPECT_EQ(rsp.Topic, "");
}

TEST(QuibMessageWrite, UidsAreDistinctV4) {
  std::set<std::string> seen;
  // The fixed 4 is the UUID version digit, and the digit from 8 to b carries the variant bits.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    auto uid = bus::NewMessage("t", "s", "null", std::monostate{}).UID;
    EXPECT_TRUE(std::regex_match(uid, v4)) << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(QuibMessageWrite, ValueKinds) {
  bus::ThingInclusionReport report;
  report.Address = "42";
  report.ProductName = "<Heater & Co>";
  // The props go in as b, then a, but the std::map orders them by key, so the expected text has a
  // first.
  report.Services = std::vector<bus::Service>{bus::Service{
      .Name = "thermostat", .Alias = "", .Address = "/rt:dev/rn:adax/ad:1/sv:thermostat/ad:42", .Enabled = true,
      .Groups = std::vector<std::string>{"ch_0"}, .Props = std::map<std::string, nlohmann::json>{{"b", 1.5}, {"a", "x"}},
      .Tags = std::nullopt, .PropSetReference = "",
      .Interfaces = std::vector<bus::Interface>{{"in", "cmd.setpoint.set", "str_map", "1"}}}};
  const std::string report_json =
      R"({"integr_id":"","address":"42","type":"","product_hash":"","alias":"","comm_tech":"","product_id":"",)"
      R"("product_name":"\u003cHeater \u0026 Co\u003e","manufacturer_id":"","device_id":"","hw_ver":"","sw_ver":"",)"
      R"("power_source":"","wakeup_interval":"","security":"","tags":null,"groups":null,"prop_set":null,)"
      R"("tech_specific_props":null,"services":[{"name":"thermostat","alias":"","address":"/rt:dev/rn:adax/ad:1/sv:thermostat/ad:42",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"a":"x","b":1.5},"tags":null,"prop_set_ref":"",)"
      R"("interfaces":[{"intf_t":"in","msg_t":"cmd.setpoint.set","val_t":"str_map","ver":"1"}]}]})";

  // Numbers are pinned by their text. -9007199254740993 is one step beyond 2^53 in size, so a
  // detour through double would change its last digit. 22.0 loses its fraction, the float 21.37f
  // gets the short digits of its own precision, and exponents begin at 1e21 and below 1e-6: 1e-6
  // is 0.000001 but 1e-7 stays 1e-7.
  struct Case {
    const char* val_t;
    MsgValue value;
    std::string val;
  } cases[] = {
      {"null", std::monostate{}, "null"},
      {"string", std::string("a<b>&c \"q\""), R"("a\u003cb\u003e\u0026c \"q\"")"},
      {"int", std::int64_t{-9007199254740993}, "-9007199254740993"},
      {"float", 22.0, "22"},
      {"float", 21.37f, "21.37"},
      {"float", 0.1f, "0.1"},
      {"float", 1e21, "1e+21"},
      {"float", 1e-7, "1e-7"},
      {"float", 1e-6, "0.000001"},
      {"bool", false, "false"},
      {"str_map", bus::StrMap{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {"int_map", bus::IntMap{{"z", 1}, {"y", -2}}, R"({"y":-2,"z":1})"},
      {"float_map", bus::FloatMap{{"t", 20.0}, {"u", 0.5}}, R"({"t":20,"u":0.5})"},
      {"bool_map", bus::BoolMap{{"on", true}}, R"({"on":true})"},
      {"str_array", bus::StrArray{"x", "<"}, R"(["x","\u003c"])"},
      {"int_array", bus::IntArray{}, "[]"},
      {"float_array", bus::FloatArray{1.5, 3.0}, "[1.5,3]"},
      {"bool_array", bus::BoolArray{true, false}, "[true,false]"},
      {"object", bus::AsObject(report), report_json},
  };
  for (const auto& c : cases) {
    auto out = fixed(c.val_t, c.value).SerializeToJson();
    ASSERT_TRUE(out.ok()) << c.val_t << ": " << out.error().text();
    EXPECT_EQ(*out, fixed_json(c.val_t, c.val)) << c.val_t;
  }
}

TEST(QuibMessageWrite, UnrepresentableValueFails) {
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no notation for NaN or infinity, so serializing has to fail instead of writing text
  // that no reader accepts. In the last row a single infinite element beside a finite 1 is enough
  // to fail the whole message.
  const MsgValue bad[] = {std::numeric_limits<double>::quiet_NaN(), inf, -std::numeric_limits<float>::infinity(),
                          bus::FloatMap{{"a", inf}}, bus::FloatArray{1, inf}};
  for (const auto& v : bad) {
    EXPECT_FALSE(fixed("float", v).SerializeToJson().ok()) << bus::ValueText(v);
  }
}

TEST(QuibMessageRead, ObjectBytesRoundTripUnchanged) {
  const std::string val = R"({ "b" : [1, 2.50, 1e2],"a":"x\u0041<", "n":null,"o":{}} )";
  const std::string payload = R"({"serv":"adax","type":"cmd.auth.login","val_t":"object","val":)" + val +
                              R"(,"props":null,"tags":null,"uid":"u1","ctime":"c","ver":"1","corid":""})";
  auto p = NewMessageFromBytes(payload);
  ASSERT_TRUE(p.msg);
  EXPECT_FALSE(p.err);
  ASSERT_TRUE(p.msg->ValueObj);
  EXPECT_EQ(*p.msg->ValueObj, R"({ "b" : [1, 2.50, 1e2],"a":"x\u0041<", "n":null,"o":{}})");
  // An object's bytes live in ValueObj alone; Value stays empty. Code that looks at Value cannot
  // tell an object message from a null one.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.msg->Value));

  auto out = p.msg->SerializeToJson();
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Only this stretch is compared, because the writer puts keys in its own order: the payload
  // began with serv and had props before tags, while the output has tags directly after val.
  EXPECT_NE(out->find(R"("val":{ "b" : [1, 2.50, 1e2],"a":"x\u0041<", "n":null,"o":{}},"tags":null)"),
            std::string::npos)
      << *out;
  auto again = NewMessageFromBytes(*out);
  ASSERT_TRUE(again.msg);
  EXPECT_EQ(*again.msg, *p.msg);
}

// The arrays are closed again, so from one level up the text is valid JSON with exactly that
// depth. A refusal of it can then only come from the limit, not from broken syntax.
std::string nest(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(QuibMessageWrite, ObjectSpliceRefusesBrokenJson) {
  // Kept bytes are sent on as they are, so they must be one complete JSON
  // value (every byte of them) that leaves the message within the depth
  // limit; anything else would make the whole payload unreadable.
  const std::string broken[] = {"",       "abc", "{\"a\":", "1 2", std::string("1\0garbage", 9), "{} x",
                                std::string("{}\0", 3), nest(base::json::kMaxDepth)};
  for (const auto& raw : broken) {
    auto m = fixed("object", std::monostate{});
    m.ValueObj = raw;
    EXPECT_FALSE(m.SerializeToJson().ok()) << raw;
  }
  for (const auto& raw : {std::string("[1,2]"), nest(base::json::kMaxDepth - 1)}) {
    auto m = fixed("object", std::monostate{});
    m.ValueObj = raw;
    auto out = m.SerializeToJson();
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, fixed_json("object", raw));
  }
}

TEST(QuibMessageRead, EveryKindSurvivesRoundTrip) {
  // INT64_MIN and INT64_MAX check that map members keep all 64 bits; a double could not hold
  // INT64_MAX exactly.
  const MsgValue values[] = {
      std::string("héllo \"x\" \\ \n <&>"), std::int64_t{-42}, 21.37, true,
      bus::StrMap{{"a", "x"}, {"é", "\t"}}, bus::IntMap{{"a", INT64_MIN}, {"b", INT64_MAX}},
      bus::FloatMap{{"a", 1e-9}, {"b", -3.25}}, bus::BoolMap{{"a", true}, {"b", false}},
      bus::StrArray{"", "x"}, bus::IntArray{1, -2, 3}, bus::FloatArray{0.1, 2}, bus::BoolArray{false, true},
  };
  // Paired with values by index, and the loop below runs to the size of values. A new value
  // therefore needs its kind at the same position, or the loop reads the wrong name or runs past
  // the end.
  const char* kinds[] = {"string", "int", "float", "bool", "str_map", "int_map", "float_map",
                         "bool_map", "str_array", "int_array", "float_array", "bool_array"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // Properties and the optional fields are filled in so that the comparison covers them too.
    // Tags stay unset, since a parsed message comes back without them, as FieldsAndEscapes shows.
    auto m = bus::NewMessage("evt.x.report", "svc", kinds[i], values[i], bus::Props{{"unit", "C"}});
    m.ResponseToTopic = "r";
    m.Source = "s";
    m.Topic = "t";
    auto out = m.SerializeToJson();
    ASSERT_TRUE(out.ok()) << kinds[i];
    auto p = NewMessageFromBytes(*out);
    ASSERT_TRUE(p.msg) << kinds[i];
    EXPECT_FALSE(p.err) << kinds[i] << ": " << p.err->text();
    EXPECT_EQ(*p.msg, m) << kinds[i] << " " << *out;
  }
  // A single-precision value comes back as the double of the same text.
  auto m = bus::NewMessage("evt.x.report", "svc", "float", 21.37f);
  auto p = NewMessageFromBytes(*m.SerializeToJson());
  ASSERT_TRUE(p.msg);
  // Widening 21.37f directly would give about 21.3700008. Going through the text gives the double
  // nearest to 21.37, and std::get also demands that the parsed value is held as a double, since
  // it throws on another alternative.
  EXPECT_EQ(std::get<double>(p.msg->Value), 21.37);
}

// Parsing what was written gives the same message and the same text again,
// for every value kind (an unknown one included, whose value is not read).
TEST(QuibMessageRead, ParseWriteParseKeepsEveryKind) {
  // The rows may change form on the first read: the "n":5 of a str_map becomes the text "5", and
  // the object value "7" loses its quotes. That is why the second message is compared with the
  // first one, and not the written text with the original payload.
  struct Case {
    const char* val_t;
    const char* val;
  } cases[] = {
      {"string", R"("a\"\u00e9\n<&>")"},
      {"bin", R"("AAEC")"},
      {"int", "-9007199254740993"},
      {"float", "21.37"},
      {"float", "1e-7"},
      {"bool", "true"},
      {"null", "null"},
      {"object", R"({ "b" : [1, 2.50], "a":"x\u0041", "o":{"k":[[]]} })"},
      {"object", "[1,2]"},
      {"object", R"("7")"},
      {"str_map", R"({"b":"x","a":"\u00e9","n":5,"o":{"k":1}})"},
      {"int_map", R"({"a":1,"b":-2})"},
      {"float_map", R"({"a":0.1,"b":22})"},
      {"bool_map", R"({"a":true,"b":false})"},
      {"str_array", R"(["", "x\ty"])"},
      {"int_array", "[1,-2,3]"},
      {"float_array", "[0.5, 1e21]"},
      {"bool_array", "[true,false]"},
      {"thing", "[1,2]"},
  };
  for (const auto& c : cases) {
    const std::string payload = std::string(R"({"type":"evt.x.report","serv":"svc","val_t":")") + c.val_t +
                                R"(","val":)" + c.val +
                                R"(,"tags":["t"],"props":{"unit":"C","n":1},"ver":"1","corid":"c","resp_to":"r",)"
                                R"("src":"s","ctime":"T","uid":"U","topic":"tp"})";
    // From here on the chain is payload, first message, written text, second message. ASSERT
    // guards the steps whose result is dereferenced next; a plain EXPECT would go on to use a null
    // pointer or a failed result.
    auto first = NewMessageFromBytes(payload);
    ASSERT_TRUE(first.msg) << c.val_t << " " << c.val;
    EXPECT_FALSE(first.err) << c.val_t << ": " << first.err->text();
    auto written = first.msg->SerializeToJson();
    ASSERT_TRUE(written.ok()) << c.val_t << ": " << written.error().text();
    auto second = NewMessageFromBytes(*written);
    ASSERT_TRUE(second.msg) << *written;
    EXPECT_FALSE(second.err) << *written;
    EXPECT_EQ(*second.msg, *first.msg) << *written;
    // Writing the second message must give the same text again, so a payload settles after one
    // pass and can be relayed repeatedly without further change.
    EXPECT_EQ(second.msg->SerializeToJson().value(), *written);
  }
}

TEST(QuibMessageRead, FieldsAndEscapes) {
  auto p = NewMessageFromBytes(
      "\n { \"type\" : \"cmd.\\u0073etpoint.set\", \"serv\":\"thermo\\\"stat\", \"val_t\":\"str_map\","
      "\"val\":{\"temp\":\"21.5\"},\"tags\":[\"a\"],\"uid\":\"u\",\"corid\":\"c\",\"ctime\":\"not a time\","
      "\"resp_to\":\"r\\/x\",\"src\":\"s\",\"topic\":\"t\",\"ver\":\"1\",\"extra\":{\"type\":\"inner\"}}\n");
  ASSERT_TRUE(p.msg);
  EXPECT_FALSE(p.err);
  const auto& m = *p.msg;
  EXPECT_EQ(m.Type, "cmd.setpoint.set");
  EXPECT_EQ(m.Service, "thermo\"stat");
  EXPECT_EQ(m.UID, "u");
  EXPECT_EQ(m.CorrelationID, "c");
  // The creation time is kept as plain text; a string that is no timestamp passes through without
  // an error.
  EXPECT_EQ(m.CreationTime, "not a time");
  EXPECT_EQ(m.ResponseToTopic, "r/x");
  EXPECT_EQ(m.Source, "s");
  EXPECT_EQ(m.Topic, "t");
  EXPECT_EQ(m.Version, "1");
  // The payload does carry "tags":["a"], yet the parsed message has none. Properties is empty for
  // another reason: the payload has no props key.
  EXPECT_FALSE(m.Tags);
  EXPECT_FALSE(m.Properties);
  EXPECT_EQ(m.Value, MsgValue(bus::StrMap{{"temp", "21.5"}}));
}

// One row: a payload, whether a message comes back, whether an error does,
// and the value the message holds.
struct ReadCase {
  // Used as the label in failure output, as payloads with control bytes or escapes are hard to
  // tell apart.
  const char* name;
  std::string payload;
  // msg and err are independent. Both true means a message came back with the zero value of its
  // kind, so a caller that tests just the pointer would take a failed int for a real 0.
  bool msg;
  bool err;
  MsgValue value;
};

// val is not checked or escaped, which lets rows and other tests plant broken text. It is the last
// key, so stray bytes in it stand right before the closing brace.
std::string with(std::string_view val_t, std::string_view val) {
  return R"({"type":"t","serv":"s","val_t":")" + std::string(val_t) + R"(","val":)" + std::string(val) + "}";
}

TEST(QuibMessageRead, ValueTable) {
  // Rows fall into three groups. A good value gives a message and no error. A scalar of the wrong
  // form gives both, with the zero value: 9223372036854775808 is INT64_MAX + 1 and reads as 0 with
  // an error. A map or array that is missing, of the wrong type or malformed gives an error and no
  // message. Bad array elements are silent: [1,"2",3.5,-4] reads as 1, 0, 0, -4 without an error.
  const ReadCase cases[] = {
      {"string", with("string", R"("a\"\u00e9")"), true, false, std::string("a\"\xc3\xa9")},
      {"bin kept as text", with("bin", R"("AAEC")"), true, false, std::string("AAEC")},
      {"string given a number", with("string", "5"), true, true, std::string()},
      {"int", with("int", "-12"), true, false, std::int64_t{-12}},
      {"int given a fraction", with("int", "2.5"), true, true, std::int64_t{0}},
      {"int beyond 64 bits", with("int", "9223372036854775808"), true, true, std::int64_t{0}},
      {"float", with("float", "21.5"), true, false, 21.5},
      {"float given an integer", with("float", "3"), true, false, 3.0},
      {"float given text", with("float", R"("21.5")"), true, true, 0.0},
      {"bool", with("bool", "true"), true, false, true},
      {"bool given 1", with("bool", "1"), true, true, false},
      {"val missing", R"({"val_t":"int"})", true, true, std::int64_t{0}},
      {"null kind", with("null", "null"), true, false, std::monostate{}},
      {"unknown kind", with("thing", "[1,2]"), true, false, std::monostate{}},
      {"kinds are case-sensitive", with("String", R"("x")"), true, false, std::monostate{}},
      {"val_t missing", R"({"type":"t","val":"x"})", true, true, std::monostate{}},
      {"val_t not a string", R"({"val_t":5,"val":"x"})", true, true, std::monostate{}},
      // Maps: a bad member stores the zero value; only the last member's
      // outcome counts.
      {"str_map null", with("str_map", "null"), false, true, std::monostate{}},
      {"str_map empty", with("str_map", "{}"), true, false, bus::StrMap{}},
      {"str_map missing", R"({"val_t":"str_map"})", false, true, std::monostate{}},
      {"str_map not an object", with("str_map", R"(["a"])"), false, true, std::monostate{}},
      {"str_map malformed", with("str_map", R"({"a":"x" "b":"y"})"), false, true, std::monostate{}},
      {"str_map keeps other members as JSON text", with("str_map", R"({"a":"x","n":5,"o":{"k": [1]},"z":null})"),
       true, false, bus::StrMap{{"a", "x"}, {"n", "5"}, {"o", R"({"k": [1]})"}, {"z", "null"}}},
      {"int_map bad first member", with("int_map", R"({"a":"x","b":2})"), true, false,
       bus::IntMap{{"a", 0}, {"b", 2}}},
      {"int_map bad last member", with("int_map", R"({"a":2,"b":"x"})"), true, true,
       bus::IntMap{{"a", 2}, {"b", 0}}},
      {"float_map", with("float_map", R"({"a":1,"b":-0.5})"), true, false, bus::FloatMap{{"a", 1}, {"b", -0.5}}},
      {"bool_map exact tokens", with("bool_map", R"({"a":true,"b":"true"})"), true, true,
       bus::BoolMap{{"a", true}, {"b", false}}},
      // Arrays: a bad element is the zero value and its error is dropped.
      {"bool_array", with("bool_array", R"([true, 1, "true"])"), true, false, bus::BoolArray{true, false, false}},
      {"int_array", with("int_array", R"([1,"2",3.5,-4])"), true, false, bus::IntArray{1, 0, 0, -4}},
      {"float_array", with("float_array", R"([1.5, 2])"), true, false, bus::FloatArray{1.5, 2}},
      {"str_array", with("str_array", R"(["a", 1, "\n"])"), true, false, bus::StrArray{"a", "", "\n"}},
      {"array empty", with("str_array", "[ ]"), true, false, bus::StrArray{}},
      {"array not an array", with("int_array", R"({"a":1})"), false, true, std::monostate{}},
      {"array malformed", with("int_array", "[1,,2]"), false, true, std::monostate{}},
      {"array unterminated", with("int_array", "[1,2"), false, true, std::monostate{}},
  };
  for (const auto& c : cases) {
    auto p = NewMessageFromBytes(c.payload);
    EXPECT_EQ(p.msg != nullptr, c.msg) << c.name;
    EXPECT_EQ(p.err.has_value(), c.err) << c.name << (p.err ? ": " + p.err->text() : "");
    // Rows without a message have a placeholder in the value column, which is not looked at.
    if (p.msg) {
      EXPECT_EQ(p.msg->Value, c.value) << c.name << ": got " << bus::ValueText(p.msg->Value);
    }
  }
}

TEST(QuibMessageRead, Props) {
  struct Case {
    const char* name;
    std::string payload;
    bool msg;
    std::optional<bus::Props> props;
  } cases[] = {
      {"text of every member", R"({"val_t":"null","props":{"unit":"C","n":5,"f":1.50,"o":{"a":1},"e":"\u003c"}})",
       true, bus::Props{{"unit", "C"}, {"n", "5"}, {"f", "1.50"}, {"o", R"({"a":1})"}, {"e", "<"}}},
      {"empty", R"({"val_t":"null","props":{}})", true, bus::Props{}},
      {"null", R"({"val_t":"null","props":null})", true, std::nullopt},
      {"absent", R"({"val_t":"null"})", true, std::nullopt},
      {"not an object", R"({"val_t":"null","props":"unit"})", false, std::nullopt},
      {"malformed", R"({"val_t":"null","props":{"a" 1}})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = NewMessageFromBytes(c.payload);
    ASSERT_EQ(p.msg != nullptr, c.msg) << c.name;
    // Refused rows stop here, because the checks below dereference the message.
    if (!c.msg) {
      EXPECT_TRUE(p.err) << c.name;
      continue;
    }
    EXPECT_FALSE(p.err) << c.name;
    EXPECT_EQ(p.msg->Properties, c.props) << c.name;
  }
}

// Wherever a payload nests (a value, a kept object, props, tags, a key that
// is not read), the deepest accepted payload has as many levels as the
// limit, its own object included; one more is refused with no message.
TEST(QuibMessageRead, NestingIsBoundedEverywhere) {
  struct Case {
    const char* where;
    std::string head;
    std::string tail;
    std::size_t outer;  // levels around the nested part
  } cases[] = {
      {"member of a map value", R"({"val_t":"str_map","val":{"a":)", "}}", 2},
      {"element of an array value", R"({"val_t":"int_array","val":[)", "]}", 2},
      {"object value", R"({"val_t":"object","val":)", "}", 1},
      {"props", R"({"val_t":"null","props":{"a":)", "}}", 2},
      {"tags", R"({"val_t":"string","val":"v","tags":)", "}", 1},
      {"key that is not read", R"({"val_t":"null","x":)", "}", 1},
      {"after a map value", R"({"val_t":"str_map","val":{"a":"b"},"x":)", "}", 1},
  };
  for (const auto& c : cases) {
    const std::size_t inner = base::json::kMaxDepth - c.outer;
    auto ok = NewMessageFromBytes(c.head + nest(inner) + c.tail);
    ASSERT_TRUE(ok.msg) << c.where << ": " << (ok.err ? ok.err->text() : "");
    EXPECT_FALSE(ok.err) << c.where << ": " << ok.err->text();
    // What was kept can be sent on.
    auto out = ok.msg->SerializeToJson();
    ASSERT_TRUE(out.ok()) << c.where << ": " << out.error().text();
    EXPECT_TRUE(NewMessageFromBytes(*out).msg) << c.where;

    for (std::size_t levels : {inner + 1, std::size_t{300000}}) {
      auto deep = NewMessageFromBytes(c.head + nest(levels) + c.tail);
      EXPECT_FALSE(deep.msg) << c.where << " " << levels;
      ASSERT_TRUE(deep.err) << c.where << " " << levels;
      EXPECT_EQ(deep.err->text(), "payload refused: JSON value nested deeper than 64 levels") << c.where;
    }
  }
  // Brackets inside strings are text, not nesting.
  auto p = NewMessageFromBytes(with("string", "\"" + nest(500) + "\""));
  ASSERT_TRUE(p.msg);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.msg->Value, MsgValue(nest(500)));
}

// A value that is followed by stray bytes is never taken for a whole one:
// the payload is refused.
TEST(QuibMessageRead, BrokenValuesAreRefused) {
  struct Case {
    const char* val_t;
    std::string val;
  } cases[] = {
      {"object", "{} x"},
      {"object", std::string("{}\0", 3)},
      {"object", "[1]]"},
      {"string", R"("v" x)"},
      {"int", "5 6"},
      {"str_map", R"({"a":"b"} {)"},
  };
  for (const auto& c : cases) {
    auto p = NewMessageFromBytes(with(c.val_t, c.val));
    EXPECT_FALSE(p.msg) << c.val_t << " " << c.val;
    EXPECT_TRUE(p.err) << c.val_t << " " << c.val;
  }
}

// An "object" value is kept as the bytes it came with (a string without its
// quotes), whether or not they are JSON: the command that reads it says what
// it makes of them. Bytes that are not one JSON value are never sent on.
TEST(QuibMessageRead, ObjectValuesAreKeptAsReceived) {
  struct Case {
    std::string val;
    std::string kept;
    bool sendable;
  } cases[] = {
      {R"("[1,2]")", "[1,2]", true},
      {R"({"a":1,})", R"({"a":1,})", false},
      {R"({"expires_in":1e400})", R"({"expires_in":1e400})", false},
      {R"("abc")", "abc", false},
      {R"("")", "", false},
      {R"("[1] x")", "[1] x", false},
      {R"("{\"access_token\":\"t\"}")", R"({\"access_token\":\"t\"})", false},
  };
  for (const auto& c : cases) {
    auto p = NewMessageFromBytes(with("object", c.val));
    ASSERT_TRUE(p.msg) << c.val;
    EXPECT_FALSE(p.err) << c.val << ": " << p.err->text();
    EXPECT_EQ(p.msg->ValueObj, std::optional<std::string>(c.kept)) << c.val;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(p.msg->Value)) << c.val;
    EXPECT_EQ(p.msg->SerializeToJson().ok(), c.sendable) << c.val;
  }
  // Without a "val" nothing is kept, and the message says so.
  auto p = NewMessageFromBytes(R"({"val_t":"object"})");
  ASSERT_TRUE(p.msg);
  EXPECT_TRUE(p.err);
  EXPECT_FALSE(p.msg->ValueObj);
}

TEST(QuibMessageRead, NotJsonGivesEmptyMessageAndError) {
  // Some of these are valid JSON, such as [1,2,3], null and "text", but not objects, so there are
  // no keys to read.
  const std::string payloads[] = {"", "   ", "garbage", "[1,2,3]", "null", "\"text\"", "{", "{\"val_t\"",
                                  "{\"val_t\":", std::string("\0\xff\xfe{", 4), "}{"};
  const QuibMessage empty;
  for (const auto& payload : payloads) {
    auto p = NewMessageFromBytes(payload);
    // Unlike a refused payload, this outcome still has a message, equal to a default-constructed
    // one. The error is what tells it from real input.
    ASSERT_TRUE(p.msg) << payload;
    EXPECT_TRUE(p.err) << payload;
    EXPECT_EQ(*p.msg, empty) << payload;
  }
}

TEST(QuibMessageRead, KeysBeforeABrokenTailAreStillRead) {
  // The payload is scanned, not validated as a whole.
  auto p = NewMessageFromBytes(R"({"type":"cmd.x","val_t":"string","val":"v","serv": })");
  ASSERT_TRUE(p.msg);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.msg->Type, "cmd.x");
  // The fault sits at the value of serv, so that field stays empty while the three keys ahead of
  // it are kept.
  EXPECT_EQ(p.msg->Service, "");
  EXPECT_EQ(p.msg->Value, MsgValue(std::string("v")));
  // A scan stops at the first occurrence of a key.
  p = NewMessageFromBytes(R"({"type":"first","val_t":"null","type":"second"})");
  ASSERT_TRUE(p.msg);
  EXPECT_EQ(p.msg->Type, "first");
  // A bad "type" or "serv" is not reported.
  p = NewMessageFromBytes(R"({"type":5,"serv":null,"val_t":"null"})");
  ASSERT_TRUE(p.msg);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.msg->Type, "");
}

TEST(QuibMessageAccessors, TypedValues) {
  auto text = fixed("string", std::string("on"));
  EXPECT_EQ(*text.GetStringValue(), "on");
  auto map = fixed("str_map", bus::StrMap{{"a", "1"}});
  auto got = map.GetStrMapValue();
  ASSERT_TRUE(got.ok());
  // Because the pointer leads into the message, it is good only as long as the message lives and
  // its Value is not replaced.
  EXPECT_EQ(*got, &std::get<bus::StrMap>(map.Value));  // the message's own map

  struct Case {
    // Expected errors spell out the held value: nothing is <nil>, a map lists its members by key
    // as map[a:x b:y], and an array is separated by blanks. The float and the double 21.5 read the
    // same.
    MsgValue value;
    bool map;  // ask for the map instead of the text
    const char* error;
  } cases[] = {
      {21.5, false, "wrong value type. expected string, got 21.5"},
      {21.5f, false, "wrong value type. expected string, got 21.5"},
      {std::int64_t{7}, false, "wrong value type. expected string, got 7"},
      {std::monostate{}, false, "wrong value type. expected string, got <nil>"},
      {bus::StrMap{{"a", "x"}, {"b", "y"}}, false, "wrong value type. expected string, got map[a:x b:y]"},
      {bus::IntMap{{"a", 1}}, true, "wrong value type. expected map[string]string, got map[a:1]"},
      {bus::BoolArray{true, false}, true, "wrong value type. expected map[string]string, got [true false]"},
      {std::string("x"), true, "wrong value type. expected map[string]string, got x"},
  };
  for (const auto& c : cases) {
    auto m = fixed("x", c.value);
    // The accessor's result is a temporary that is gone after this statement, so its text is
    // copied into a string first.
    std::string error = c.map ? m.GetStrMapValue().error().text() : m.GetStringValue().error().text();
    EXPECT_EQ(error, c.error);
  }
}

// TZ belongs to the whole process, so a zone left behind by one test would shift local times in
// whatever runs after it. The fixture saves the setting before the test and restores it
// afterwards.
class CreationTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because a later setenv may overwrite or free what getenv pointed to. An
    // unset variable is kept apart from an empty one, so that TearDown can remove it again instead
    // of setting it to "".
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the variable alone may leave the C library on the old zone; tzset makes it read TZ
    // again.
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(CreationTime, Format) {
  using namespace std::chrono;
  // 2024-03-05T13:07:09Z
  const sys_seconds base = sys_days{year{2024} / 3 / 5} + hours{13} + minutes{7} + seconds{9};
  // POSIX zone strings count westward, so the sign is the reverse of the printed offset: CET-1 is
  // one hour east, and 13:07 becomes 14:07+01:00, while 3:30 is west and gives 09:37-03:30.
  // Milliseconds lose trailing zeros but keep leading ones: 120 is .12, 5 is .005, 100 is .1, and
  // 0 has no fraction or point.
  struct Case {
    const char* tz;
    int ms;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "2024-03-05T13:07:09Z"},
      {"UTC0", 120, "2024-03-05T13:07:09.12Z"},
      {"UTC0", 5, "2024-03-05T13:07:09.005Z"},
      {"UTC0", 999, "2024-03-05T13:07:09.999Z"},
      {"CET-1", 120, "2024-03-05T14:07:09.12+01:00"},
      {"<-0330>3:30", 100, "2024-03-05T09:37:09.1-03:30"},
      {"<+0545>-5:45", 0, "2024-03-05T18:52:09+05:45"},
  };
  for (const auto& c : cases) {
    // The zone has to be in place before formatting, as the time point itself carries none.
    Zone(c.tz);
    EXPECT_EQ(bus::FormatCreationTime(system_clock::time_point(base) + milliseconds{c.ms}), c.text) << c.tz;
  }
  // Past 2038 (a 32-bit time_t would wrap here).
  Zone("UTC0");
  EXPECT_EQ(bus::FormatCreationTime(system_clock::time_point(sys_days{year{2040} / 1 / 2})), "2040-01-02T00:00:00Z");
}

}  // namespace
