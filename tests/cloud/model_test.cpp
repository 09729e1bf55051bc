/*
 * Checks the heater cloud's JSON records in both directions, along with the repair of badly
 * encoded text and the lookup of a device by its ID. Write and Control build the texts for the
 * writing tests, while the reading tests pass literal JSON to ReadJson and look at the record or
 * at the error's wording. ReadJson repairs the text before parsing, so RepairUtf8 is tested alone
 * first and then through a read. Lists in the records are optional, and the tests keep a list that
 * is null apart from one that is empty.
 */
#include "cloud/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "support/memory_sink.hpp"

namespace {

using ::testing::HasSubstr;

// A state with one user, two homes; device 7 stands in two rooms, -5 in one.
constexpr const char* kState = R"({"users":[{"id":1,"status":"ok","homes":[)"
                               R"({"id":10,"rooms":[{"id":100,"heatingEnabled":true,"targetTemperature":2150,)"
                               R"("temperature":2037,"devices":[{"id":7,"powerUsage":{"timeFrom":1700000000000,)"
                               R"("timeTo":1700000360000,"energy":1200},"online":true}]},)"
                               R"({"id":101,"heatingEnabled":false,"targetTemperature":1800,"temperature":1900,)"
                               R"("devices":null}]},)"
                               R"({"id":11,"rooms":[{"id":110,"heatingEnabled":false,"targetTemperature":500,)"
                               R"("temperature":-250,"devices":[{"id":7,"powerUsage":{"timeFrom":0,"timeTo":0,)"
                               R"("energy":0},"online":false},{"id":-5,"powerUsage":{"timeFrom":0,"timeTo":0,)"
                               R"("energy":3},"online":false}]}]}]}]})";

// Uses EXPECT because a fatal gtest assertion needs a function returning void; after a failed
// write the empty string makes the caller's comparison fail too.
template <typename T>
std::string Write(const T& record) {
  auto text = cloud::WriteJson(record);
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : std::string();
}

// The target goes out in hundredths of a degree, so 21.5 becomes 2150. The field is a double,
// which is how a value that is no number can reach the writer.
cloud::ControlRequest Control(double degrees) {
  cloud::ControlRequest r;
  r.Users = {{cloud::ControlUser{1, {{cloud::ControlHome{2, {{cloud::ControlRoom{3, degrees * 100}}}}}}}}};
  return r;
}

TEST(CloudRecordsWrite, KeysInOrderAndListsAsRead) {
  cloud::StateRequest state_request;
  state_request.UserIDs = {{42}};
  state_request.WithTemperatures = true;
  state_request.WithPowerUsage = true;
  cloud::ConfigurationResponse configuration;
  // The room gets an empty device list and not an unset one, since the push_back below needs a
  // list to exist.
  configuration.Users = {{cloud::ConfigurationUser{
      5, "active", {{cloud::ConfigurationHome{6, "Hytta", {{cloud::ConfigurationRoom{7, "Stue", {{}}}}}}}}}}};
  configuration.Users->front().Homes->front().Rooms->front().Devices->push_back({8, "Ovn <1>", "heater", 1000});

  struct Case {
    std::string got, want;
  };
  for (const Case& c : std::vector<Case>{
           {Write(Control(21.5)), R"({"users":[{"id":1,"homes":[{"id":2,"rooms":[{"id":3,"targetTemperature":2150}]}]}]})"},
           {Write(Control(21)), R"({"users":[{"id":1,"homes":[{"id":2,"rooms":[{"id":3,"targetTemperature":2100}]}]}]})"},
           {Write(state_request), R"({"userIds":[42],"withTemperatures":true,"withPowerUsage":true})"},
           {Write(cloud::ConfigurationRequest{{{9}}}), R"({"userIds":[9]})"},
           {Write(cloud::StateResponse{}), R"({"users":null})"},
           {Write(cloud::ConfigurationResponse{}), R"({"users":null})"},
           {Write(cloud::StateResponse{{{}}}), R"({"users":[]})"},
           {Write(configuration),
            R"({"users":[{"id":5,"status":"active","homes":[{"id":6,"name":"Hytta","rooms":[{"id":7,"name":"Stue",)"
            R"("devices":[{"id":8,"name":"Ovn \u003c1\u003e","type":"heater","powerRating":1000}]}]}]}]})"},
           {Write(cloud::UsersResponse{77}), R"({"id":77})"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(CloudRecordsWrite, TargetThatIsNotANumberFails) {
  // JSON has no form for NaN or infinity, and both survive the multiplication by 100 in Control,
  // so the write must fail and not send a broken target.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(cloud::WriteJson(Control(bad)).ok()) << bad;
  }
}

TEST(CloudRecordsRead, StateReadsAndWritesBackUnchanged) {
  auto state = cloud::ReadJson<cloud::StateResponse>(kState);
  ASSERT_TRUE(state.ok()) << state.error().text();
  // Fatal, as the lines below reach through the optional lists without checking them.
  ASSERT_TRUE(state->IsValid());
  const cloud::StateRoom& room = state->Users->front().Homes->front().Rooms->front();
  EXPECT_EQ(room.Temperature, 2037);
  // Far beyond 32 bits, so this fails if the time is ever narrowed to the type the other numbers
  // have.
  EXPECT_EQ(room.Devices->front().PowerUsage.TimeTo, 1700000360000);
  // The null list stays unset, which is what lets the comparison below get null back and not [].
  EXPECT_FALSE(state->Users->front().Homes->front().Rooms->at(1).Devices.has_value());
  // Compared as text, so key order, the lack of spaces and the null list all have to match what
  // was read.
  EXPECT_EQ(Write(*state), kState);
}

TEST(CloudRecordsRead, Failures) {
  struct Case {
    const char* text;
    const char* error;  // empty: the read succeeds
  };
  // The path in an error names the fields and leaves out list positions. Integers must be written
  // as such: 1e3 is refused although it equals 1000. The bounds are exact, as -2147483648 is read
  // and -2147483649 is not. The last row also shows that an unknown key is skipped with everything
  // inside it.
  for (const Case& c : std::vector<Case>{
           {R"({"users":[{"homes":[{"rooms":[{"temperature":21.5}]}]}]})",
            "cannot unmarshal number 21.5 into field users.homes.rooms.temperature of type int32"},
           {R"({"users":[{"id":2147483648}]})", "cannot unmarshal number 2147483648 into field users.id of type int32"},
           {R"({"users":[{"id":-2147483649}]})", "into field users.id of type int32"},
           {R"({"users":[{"id":1e3}]})", "into field users.id of type int32"},
           {R"({"users":[{"homes":[{"rooms":[{"devices":[{"powerUsage":{"timeFrom":1.5}}]}]}]}]})",
            "into field users.homes.rooms.devices.powerUsage.timeFrom of type int64"},
           {R"({"users":[{"homes":[{"rooms":[{"devices":[{"powerUsage":{"energy":"12"}}]}]}]}]})",
            "cannot unmarshal string into field users.homes.rooms.devices.powerUsage.energy of type int32"},
           {R"({"users":[{"status":5}]})", "cannot unmarshal number 5 into field users.status of type string"},
           {R"({"users":{}})", "cannot unmarshal object into field users of type list"},
           {R"({"users":[{"homes":[{"rooms":[{"heatingEnabled":"yes"}]}]}]})", "of type bool"},
           {"[]", "cannot unmarshal array into a value of type StateResponse"},
           {"{\"users\":", "parse error"},
           {"", "parse error"},
           {R"({"users":[{"homes":[{"rooms":[{"devices":[{"powerUsage":{"timeFrom":9007199254740993}}]}]}]}]})", ""},
           {R"({"users":[{"id":-2147483648,"extra":{"deep":[1.5]}}]})", ""},
       }) {
    auto state = cloud::ReadJson<cloud::StateResponse>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(state.ok()) << c.text << ": " << state.error().text();
    } else {
      ASSERT_FALSE(state.ok()) << c.text;
      EXPECT_THAT(state.error().text(), HasSubstr(c.error)) << c.text;
    }
  }
}

// Texts of the heater cloud are repaired before they are parsed: bytes that
// are not UTF-8 become U+FFFD, escapes of lone surrogates become \uFFFD, and
// everything else is kept byte for byte.
TEST(CloudAnswerRepair, ReplacesOnlyWhatIsNotUnicode) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
    std::size_t replaced;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  for (const Case& c : std::vector<Case>{
           {"ascii", R"({"name":"Kitchen"})", R"({"name":"Kitchen"})", 0},
           {"two_three_four_byte_sequences", "\"St\xC3\xB8ve \xE2\x82\xAC \xF0\x9F\x94\xA5\"",
            "\"St\xC3\xB8ve \xE2\x82\xAC \xF0\x9F\x94\xA5\"", 0},
           {"latin1_byte", "\"Caf\xE9\"", "\"Caf" + fffd + "\"", 1},
           {"lone_continuation_byte", "\"a\x80" "b\"", "\"a" + fffd + "b\"", 1},
           {"truncated_sequence_at_end", "\"\xE2\x82", "\"" + fffd + fffd, 2},
           {"overlong_slash", "\"\xC0\xAF\"", "\"" + fffd + fffd + "\"", 2},
           {"encoded_surrogate", "\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\"", 3},
           {"beyond_last_code_point", "\"\xF4\x90\x80\x80\"", "\"" + fffd + fffd + fffd + fffd + "\"", 4},
           {"never_valid_byte", "\"\xFF\"", "\"" + fffd + "\"", 1},
           {"lone_high_surrogate_escape", R"("a\uD83Db")", R"("a\uFFFDb")", 1},
           {"lone_low_surrogate_escape", R"("\udc80")", R"("\uFFFD")", 1},
           {"high_then_not_low", R"("\uD83D\u0041")", R"("\uFFFD\u0041")", 1},
           {"reversed_pair", R"("\uDE00\uD83D")", R"("\uFFFD\uFFFD")", 2},
           {"high_at_end_of_text", R"("\uD83D)", R"("\uFFFD)", 1},
           {"valid_pair_kept", R"("\uD83D\uDE00 \ud83d\ude00")", R"("\uD83D\uDE00 \ud83d\ude00")", 0},
           {"escaped_backslash_is_not_an_escape", R"("\\uD800 \"\uDC00")", R"("\\uD800 \"\uFFFD")", 1},
           {"escape_outside_strings_untouched", R"(\uD800)", R"(\uD800)", 0},
       }) {
    const cloud::RepairedText repaired = cloud::RepairUtf8(c.in);
    EXPECT_EQ(repaired.text, c.out) << c.label;
    EXPECT_EQ(repaired.replaced, c.replaced) << c.label;
  }
}

TEST(CloudAnswerRepair, AnOddNameNoLongerFailsTheRead) {
  auto sink = std::make_shared<test_support::MemorySink>();
  // The sink is shared by the whole process; it is taken out again right after the read, before
  // any fatal check could leave the test early.
  base::logging::SetSink(sink);
  const std::string text = "{\"users\":[{\"id\":7,\"homes\":[{\"id\":1,\"name\":\"Hytte \xE6\xF8\",\"rooms\":[{\"id\":2,"
                           "\"name\":\"Stue \\udc80\",\"devices\":[{\"id\":3,\"name\":\"Ovn \xC3\xA6\"}]}]}]}]}";
  auto configuration = cloud::ReadJson<cloud::ConfigurationResponse>(text);
  base::logging::SetSink(nullptr);
  ASSERT_TRUE(configuration.ok()) << configuration.error().text();
  const auto& home = configuration->Users->at(0).Homes->at(0);
  // E6 and F8 are two bad bytes, hence two replacement characters.
  EXPECT_EQ(home.Name, "Hytte \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(home.Rooms->at(0).Name, "Stue \xEF\xBF\xBD");
  EXPECT_EQ(home.Rooms->at(0).Devices->at(0).Name, "Ovn \xC3\xA6");
  // One warning for the whole answer, however many texts needed repair.
  const auto entries = sink->Entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.find("not UTF-8") != std::string::npos; }),
            1);
  // Two bytes in the home's name and one escape in the room's make 3; the device's valid name adds
  // none. The escape sequence is the colour reset the log puts between key and value.
  EXPECT_TRUE(sink->Contains("replaced\x1b[0m=3")) << ::testing::PrintToString(entries);
}

TEST(CloudRecordsRead, NullIsAnEmptyRecordAndDepthIsBounded) {
  auto state = cloud::ReadJson<cloud::StateResponse>("null");
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_FALSE(state->Users.has_value());
  EXPECT_FALSE(state->IsValid());
  auto configuration = cloud::ReadJson<cloud::ConfigurationResponse>(" null ");
  ASSERT_TRUE(configuration.ok());
  EXPECT_FALSE(configuration->IsValid());
  auto users = cloud::ReadJson<cloud::UsersResponse>("null");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->UserID, 0);

  // The outer object, the users list and the user are three levels already, so 61 brackets reach
  // the limit of 64 and 62 go past it. The brackets sit under an unknown key, which shows that
  // skipped values count towards the depth too.
  auto nested = [](std::size_t depth) {
    return R"({"users":[{"id":1,"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  EXPECT_TRUE(cloud::ReadJson<cloud::StateResponse>(nested(64 - 3)).ok());
  auto deep = cloud::ReadJson<cloud::StateResponse>(nested(64 - 2));
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(deep.error().text(), HasSubstr("nested deeper than 64 levels"));
  // Trailing bytes after the answer are refused too.
  EXPECT_FALSE(cloud::ReadJson<cloud::StateResponse>(R"({"users":null} {})").ok());
}

TEST(CloudRecordsRead, KeysMatchRegardlessOfCase) {
  auto users = cloud::ReadJson<cloud::UsersResponse>(R"({"ID":31,"email":"x"})");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->UserID, 31);
}

// Only the number of users matters: one user without homes is valid, two are not, and null, empty
// and absent lists all count as none.
TEST(CloudRecords, IsValidNeedsExactlyOneUser) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Both kinds of response keep their users under the same key, so each text serves for the two.
  for (const Case& c : std::vector<Case>{{"{}", false},
                                         {R"({"users":null})", false},
                                         {R"({"users":[]})", false},
                                         {R"({"users":[{"id":1}]})", true},
                                         {R"({"users":[{"id":1},{"id":2}]})", false}}) {
    auto state = cloud::ReadJson<cloud::StateResponse>(c.text);
    auto configuration = cloud::ReadJson<cloud::ConfigurationResponse>(c.text);
    ASSERT_TRUE(state.ok() && configuration.ok()) << c.text;
    EXPECT_EQ(state->IsValid(), c.valid) << c.text;
    EXPECT_EQ(configuration->IsValid(), c.valid) << c.text;
  }
}

TEST(CloudRecords, GetByDeviceID) {
  auto state = cloud::ReadJson<cloud::StateResponse>(kState);
  ASSERT_TRUE(state.ok());
  struct Case {
    const char* id;
    bool found;
    std::int32_t device, home, room, energy;
  };
  // The ID is read as a number and then compared, so 007 and +7 find device 7, while spaces, hex
  // and trailing letters find nothing. Device 7 is also in room 110 of home 11; expecting energy
  // 1200 and not 0 proves that the first match wins.
  for (const Case& c : std::vector<Case>{
           {"7", true, 7, 10, 100, 1200},  // the first of two rooms holding device 7
           {"007", true, 7, 10, 100, 1200},
           {"+7", true, 7, 10, 100, 1200},
           {"-5", true, -5, 11, 110, 3},
           {"-05", true, -5, 11, 110, 3},
           {"12a", false, 0, 0, 0, 0},
           {"", false, 0, 0, 0, 0},
           {" 7", false, 0, 0, 0, 0},
           {"7 ", false, 0, 0, 0, 0},
           {"-", false, 0, 0, 0, 0},
           {"0x7", false, 0, 0, 0, 0},
           {"4294967303", false, 0, 0, 0, 0},  // 2^32 + 7 must not wrap to 7
           {"8", false, 0, 0, 0, 0},
       }) {
    const cloud::DeviceLookup got = state->GetByDeviceID(c.id);
    EXPECT_EQ(got.Found, c.found) << c.id;
    // For an ID not found the table expects 0 here and below, the value of records left at their
    // defaults.
    EXPECT_EQ(got.Device.ID, c.device) << c.id;
    EXPECT_EQ(got.Home.ID, c.home) << c.id;
    EXPECT_EQ(got.Room.ID, c.room) << c.id;
    EXPECT_EQ(got.Device.PowerUsage.Energy, c.energy) << c.id;
    if (c.found) {
      // The home comes back whole, with all its rooms and not just the one holding the device:
      // home 10 has two and home 11 one.
      EXPECT_EQ(cloud::Count(got.Home.Rooms), c.home == 10 ? 2u : 1u) << c.id;
    } else {
      EXPECT_EQ(got.Home, cloud::StateHome{});
      EXPECT_EQ(got.Device, cloud::StateDevice{});
    }
  }
}

TEST(CloudRecords, GetByDeviceIDNeedsExactlyOneUser) {
  auto state = cloud::ReadJson<cloud::StateResponse>(kState);
  ASSERT_TRUE(state.ok());
  cloud::StateResponse two;
  // The same user twice: device 7 is in both, yet nothing is found, because the lookup refuses any
  // state without exactly one user.
  two.Users = std::vector<cloud::StateUser>{state->Users->front(), state->Users->front()};
  EXPECT_FALSE(two.GetByDeviceID("7").Found);
  EXPECT_FALSE(cloud::StateResponse{}.GetByDeviceID("7").Found);

  // Rooms without devices hold nothing to find.
  auto empty_rooms = cloud::ReadJson<cloud::StateResponse>(
      R"({"users":[{"id":1,"homes":[{"id":1,"rooms":[{"id":1},{"id":2,"devices":[]}]}]}]})");
  ASSERT_TRUE(empty_rooms.ok());
  // Asks for 0 because that is the ID of a default device, which must not pass for a match when
  // the rooms have none.
  EXPECT_FALSE(empty_rooms->GetByDeviceID("0").Found);
}

}  // namespace
