// The records and text helpers of the router: the inclusion report of one
// heater, the token set, the authentication report, the extended setting,
// target temperatures and quoted texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "adapter/auth_records.hpp"
#include "adapter/network_service.hpp"
#include "adapter/router.hpp"
#include "adapter/router_records.hpp"
#include "base/json_writer.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"

namespace {

using Json = nlohmann::json;

// Turns a record into compact text for whole-string comparison. A helper that returns a value
// can't use ASSERT, so a failed write is recorded with EXPECT and an empty string comes back,
// which then fails the caller's comparison too instead of reading a result that isn't there.
std::string Write(const nlohmann::ordered_json& j) {
  auto text = base::json::Write(j, base::json::Style::kCompact);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(NetworkServiceTest, InclusionReportOfOneHeater) {
  const auto report = adapter::NetworkService().MakeInclusionReport("12345", "Office");
  // The conversion goes to ordered_json, which keeps fields in insertion order. The text
  // comparison below therefore pins the order of the fields as well as their values.
  nlohmann::ordered_json j = report;

  // Adjacent raw literals join into one string without separators, so each piece has to carry its
  // own commas and no stray blanks.
  const std::string services =
      R"([{"name":"thermostat","alias":"thermostat","address":"/rt:dev/rn:adax/ad:1/sv:thermostat/ad:12345",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"sup_modes":["heat"],"sup_setpoints":["heat"]},"tags":null,)"
      R"("prop_set_ref":"","interfaces":[)"
      R"({"intf_t":"in","msg_t":"cmd.setpoint.set","val_t":"str_map","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.setpoint.report","val_t":"str_map","ver":"1"},)"
      R"({"intf_t":"in","msg_t":"cmd.setpoint.get_report","val_t":"null","ver":"1"},)"
      R"({"intf_t":"in","msg_t":"cmd.mode.set","val_t":"string","ver":"1"},)"
      R"({"intf_t":"in","msg_t":"cmd.mode.get_report","val_t":"null","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.mode.report","val_t":"string","ver":"1"}]},)"
      R"({"name":"sensor_temp","alias":"Temperature sensor","address":"/rt:dev/rn:adax/ad:1/sv:sensor_temp/ad:12345",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"sup_units":["C"]},"tags":null,"prop_set_ref":"","interfaces":[)"
      R"({"intf_t":"in","msg_t":"cmd.sensor.get_report","val_t":"null","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.sensor.report","val_t":"float","ver":"1"}]},)"
      R"({"name":"meter_elec","alias":"Meter Elec","address":"/rt:dev/rn:adax/ad:1/sv:meter_elec/ad:12345",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"sup_units":["kWh"]},"tags":null,"prop_set_ref":"","interfaces":[)"
      R"({"intf_t":"in","msg_t":"cmd.meter.get_report","val_t":"null","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.meter.report","val_t":"float","ver":"1"}]}])";
  // The first argument fills both address and device_id, the second only product_name; alias stays
  // empty. The services array is spliced in as the last field, and the added brace closes the
  // report object.
  const std::string expected =
      R"({"integr_id":"","address":"12345","type":"","product_hash":"adax","alias":"","comm_tech":"wifi",)"
      R"("product_id":"","product_name":"Office","manufacturer_id":"adax","device_id":"12345","hw_ver":"1",)"
      R"("sw_ver":"1","power_source":"ac","wakeup_interval":"-1","security":"","tags":null,"groups":["ch_0"],)"
      R"("prop_set":null,"tech_specific_props":null,"services":)" +
      services + "}";
  EXPECT_EQ(Write(j), expected);

  // A negative ID keeps its hyphen-minus everywhere; each call builds its own lists.
  auto negative = adapter::NetworkService().MakeInclusionReport("-7", "Hall");
  EXPECT_EQ(negative.Address, "-7");
  EXPECT_EQ(negative.DeviceId, "-7");
  // Index 2 is the meter, the third service in the order pinned above. The ID follows "ad:"
  // unchanged, so -7 ends the address as "ad:-7".
  EXPECT_EQ(negative.Services->at(2).Address, "/rt:dev/rn:adax/ad:1/sv:meter_elec/ad:-7");
  // The first report now holds two groups. If the lists were shared between calls, the fresh
  // report below would show two as well instead of one.
  negative.Groups->push_back("changed");
  EXPECT_EQ(adapter::NetworkService().MakeInclusionReport("-7", "Hall").Groups->size(), 1u);
}

TEST(AuthRecordsTest, TokenSetReading) {
  struct Case {
    const char* raw;
    bool ok;
    const char* token;
  };
  // Keys match whatever their case, unknown keys are skipped, and a missing token or a bare null
  // reads as an empty token rather than an error. A field of the wrong type fails the whole read:
  // expires_in takes neither a fraction nor a quoted number, while scope may be any JSON value.
  const Case cases[] = {
      {R"({"access_token":"abc","token_type":"bearer","expires_in":3600,"refresh_token":"r","scope":["a"]})", true,
       "abc"},
      {R"({"Access_Token":"mixed case key"})", true, "mixed case key"},
      {R"({"access_token":"abc","unknown":{"x":1}})", true, "abc"},
      {R"({"scope":{"any":"value"}})", true, ""},
      {"null", true, ""},
      {R"({"access_token":5})", false, ""},
      {R"({"access_token":"a","expires_in":1.5})", false, ""},
      {R"({"access_token":"a","expires_in":"3600"})", false, ""},
      {R"("a text")", false, ""},
      {"[1,2]", false, ""},
      {"{not json", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto tokens = adapter::ReadTokenResponse(c.raw);
    // Has to be fatal: the token is read through the result below, which is valid only when the
    // read succeeded.
    ASSERT_EQ(tokens.ok(), c.ok) << (tokens.ok() ? "" : tokens.error().text());
    if (c.ok) {
      EXPECT_EQ(tokens->AccessToken, c.token);
    }
  }
  // The number is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992. It shows that the value stays an integer all the way.
  auto full = adapter::ReadTokenResponse(R"({"access_token":"t","expires_in":9007199254740993,"scope":"s p"})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->ExpiresIn, 9007199254740993LL);
  EXPECT_EQ(full->Scope, Json("s p"));
}

// Nested(2) gives "[[]]": arrays within arrays, the innermost one empty.
std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Outside JSON is bounded at 64 levels, the record's own object counted; a
// value that is already decoded is measured before it is copied, since a
// copy recurses once per level.
TEST(AuthRecordsTest, NestingIsBoundedBeforeAnythingIsCopied) {
  struct Case {
    const char* name;
    std::size_t scope_levels;  // the document is one level deeper
    bool ok;
  };
  // The enclosing object adds one level: 63 in the scope make 64 and pass, 64 make 65 and are
  // refused.
  const Case cases[] = {{"64 levels in all", 63, true}, {"65 levels in all", 64, false}, {"76000", 76000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = R"({"access_token":"t","scope":)" + Nested(c.scope_levels) + "}";
    auto tokens = adapter::ReadTokenResponse(raw);
    ASSERT_EQ(tokens.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(tokens.error().text(), ::testing::HasSubstr("nested deeper than 64 levels"));
    }
    // The deep value sits under a key the setting does not use, so the bound covers the whole
    // document and not just the fields that are read.
    auto setting = adapter::ReadExtendedSetConfig(R"({"poll_time_min":"7","x":)" + Nested(c.scope_levels) + "}");
    EXPECT_EQ(setting.ok(), c.ok);
  }

  // Decoded by a reader without a bound: the scope alone is measured.
  for (const std::size_t levels : {std::size_t{64}, std::size_t{65}, std::size_t{76000}}) {
    SCOPED_TRACE(levels);
    Json object = Json::object();
    // The parsed value is a temporary and is moved into place, so building the input makes no deep
    // copy of its own.
    object["scope"] = Json::parse(Nested(levels));
    adapter::OAuth2TokenResponse tokens;
    // 64 levels pass here, although ReadTokenResponse refuses the same scope above, where the
    // object around it counts as the 65th.
    if (levels <= 64) {
      adapter::DecodeRecord(object, tokens);
      EXPECT_EQ(tokens.Scope, object["scope"]);
    } else {
      // Caught by hand because the message matters too: it must name the field as well as the
      // limit.
      try {
        adapter::DecodeRecord(object, tokens);
        ADD_FAILURE() << "a scope of " << levels << " levels was copied";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("field scope"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("nested deeper than 64 levels"));
      }
      // The record is new in each pass, so a null scope shows that the refusal came before
      // anything was assigned.
      EXPECT_TRUE(tokens.Scope.is_null());
    }
  }
}

TEST(AuthRecordsTest, TokensThatAreRefused) {
  struct Case {
    // A std::string with an explicit length, since one case holds a NUL byte at which a C string
    // would end.
    std::string token;
    bool blank;
    bool control;
  };
  // The two checks are independent: tabs and line breaks alone are both blank and control
  // characters. Blankness covers Unicode spaces, and the bytes of multi-byte UTF-8 characters do
  // not count as control characters, while 0x7f does. The last literal is split because "abc" are
  // hex digits and would otherwise extend the escape before them.
  const Case cases[] = {
      {"abc", false, false},
      {"", true, false},
      {"   ", true, false},
      {" \t\r\n", true, true},
      {" abc ", false, false},
      {"abc\r\nX-Injected: 1", false, true},
      {std::string("ab\0c", 4), false, true},
      {"abc\x7f", false, true},
      {"caf\xc3\xa9", false, false},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\x83", true, false},  // no-break, ideographic and em space
      {"\xc2\xa0" "abc\xe2\x80\xa8", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(base::TrimWhiteSpace(c.token).empty(), c.blank);
    EXPECT_EQ(adapter::HasControlCharacters(c.token), c.control);
  }
}

TEST(AuthRecordsTest, AuthenticationReportLeavesOutEmptyErrors) {
  // Only the fourth value, "errors", disappears when empty; error_text and error_code are written
  // even then.
  EXPECT_EQ(Write(nlohmann::ordered_json(adapter::AuthenticationReport{"AUTHENTICATED", "", "", ""})),
            R"({"status":"AUTHENTICATED","error_text":"","error_code":""})");
  EXPECT_EQ(Write(nlohmann::ordered_json(adapter::AuthenticationReport{"ERROR", "Invalid credentials", "", "e"})),
            R"({"status":"ERROR","error_text":"Invalid credentials","error_code":"","errors":"e"})");
}

TEST(RouterRecordsTest, ExtendedSettingReading) {
  struct Case {
    const char* raw;
    bool ok;
    const char* minutes;
  };
  // The interval is text on the wire: a bare 10 is refused, not converted. A missing key or a bare
  // null leaves it empty, so callers must tell an empty value from a failed read.
  const Case cases[] = {
      {R"({"poll_time_min":"10"})", true, "10"},
      {R"({"POLL_TIME_MIN":"12"})", true, "12"},
      {R"({"other":1})", true, ""},
      {"null", true, ""},
      {R"({"poll_time_min":10})", false, ""},
      {R"({"poll_time_min":["10"]})", false, ""},
      {R"("10")", false, ""},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto setting = adapter::ReadExtendedSetConfig(c.raw);
    ASSERT_EQ(setting.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(setting->PollTimeMin, c.minutes);
    }
  }
  EXPECT_EQ(Write(nlohmann::ordered_json(adapter::ExtendedSetConfig{"7"})), R"({"poll_time_min":"7"})");
  // Unlike "errors" in the authentication report, the empty last-error fields stay in the output.
  EXPECT_EQ(Write(nlohmann::ordered_json(adapter::Report{"ok", {"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED",
                                                                "", ""}})),
            R"({"op_status":"ok","app_state":{"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED",)"
            R"("auth":"AUTHENTICATED","last_error_text":"","last_error_code":""}})");
}

TEST(RouterRecordsTest, QuotedTexts) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  // Tab, newline and carriage return get short escapes, other control bytes \x and two hex digits.
  // Valid UTF-8 passes unchanged, but a stray 0xff or a sequence cut off after its first byte is
  // escaped byte by byte, so the quoted text is always valid UTF-8 in these cases.
  const Case cases[] = {
      {"ten", R"("ten")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\tb\nc\r", R"("a\tb\nc\r")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"bl\xc3\xa5", "\"bl\xc3\xa5\""},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xc3", R"("cut\xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::logging::Quote(c.text), c.quoted) << c.text;
}

TEST(RouterRecordsTest, TargetTemperatureInSinglePrecision) {
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<float> value;
  };
  // Too small and too large differ: 1e-50 rounds to zero and is accepted, whereas 1e39 exceeds the
  // largest float, about 3.4e38, and is refused, though infinity may be spelled out. The whole
  // text must be the number: no blanks, no decimal comma, a single sign. NaN with parentheses is
  // refused, although strtof would take it.
  const Case cases[] = {
      {"21.5", 21.5f},
      {"+21.5", 21.5f},
      {"-5", -5.0f},
      {"2.15e1", 21.5f},
      {"21.37", 21.37f},
      {"40", 40.0f},
      {"1e-50", 0.0f},
      {"inf", std::numeric_limits<float>::infinity()},
      {"-Infinity", -std::numeric_limits<float>::infinity()},
      {"1e39", std::nullopt},
      {"-1e39", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 21", std::nullopt},
      {"21 ", std::nullopt},
      {"21,5", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"NaN(abc_1)", std::nullopt},
      {"+nan()", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = adapter::ParseSingle(c.text);
    ASSERT_EQ(value.ok(), c.value.has_value()) << (value.ok() ? "" : value.error().text());
    if (c.value) {
      // Exact equality is right here, because the expected values are float literals: 21.37 must
      // give the same float as 21.37f.
      EXPECT_EQ(*value, *c.value);
    }
  }
  // Kept out of the table because NaN is unequal to itself and would fail the comparison there.
  auto nan = adapter::ParseSingle("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
