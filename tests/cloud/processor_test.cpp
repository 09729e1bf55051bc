// The state processor against a recording publisher: which reports it
// publishes for a new state compared with the stored one, and that the new
// state is stored on every way out.

#include "cloud/processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/address.hpp"
#include "base/logger.hpp"
#include "bus/message.hpp"
#include "memory_config_store.hpp"
#include "support/memory_sink.hpp"
#include "support/recording_publisher.hpp"

namespace {

using cloud::StateDevice;
using cloud::StateHome;
using cloud::StateResponse;
using cloud::StateRoom;
using cloud::StateUser;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Builds a heater that is online, with only its ID and energy set by the caller. Energy is an
// integer that the reports show divided by 1000, so 2500 comes out as 2.5.
StateDevice device(std::int32_t id, std::int32_t energy) {
  StateDevice d;
  d.ID = id;
  d.PowerUsage.Energy = energy;
  d.Online = true;
  return d;
}

// Temperatures are integers in hundredths of a degree: 2150 is reported as 21.5. The device list
// is taken by value and moved in, so a caller can pass a braced list.
StateRoom room(std::int32_t id, std::int32_t temperature, std::int32_t target, std::vector<StateDevice> devices) {
  StateRoom r;
  r.ID = id;
  r.HeatingEnabled = true;
  r.Temperature = temperature;
  r.TargetTemperature = target;
  r.Devices = std::move(devices);
  return r;
}

StateUser user(std::int32_t id, std::vector<StateHome> homes) {
  StateUser u;
  u.Id = id;
  u.Status = "active";
  u.Homes = std::move(homes);
  return u;
}

// User 1001, home 2001: room 3001 at 21.5 (target 22) with heaters 4001 and
// 4002; room 3002 at 19 (target 18) with heater 4003.
StateResponse base_state() {
  // Room and device order matters here: the expected report lists follow it, and the tests pick
  // rooms by position through room_of.
  StateHome home{2001, std::vector<StateRoom>{room(3001, 2150, 2200, {device(4001, 1000), device(4002, 2500)}),
                                              room(3002, 1900, 1800, {device(4003, 300)})}};
  StateResponse s;
  s.Users = std::vector<StateUser>{user(1001, {home})};
  return s;
}

// Takes positions, not IDs: room_of(s, 0, 1) is room 3002 in base_state. The state must hold at
// least one user, since front() is unchecked, while at() throws on a bad home or room index. The
// result refers into s, so edits change the state itself, and adding or removing rooms or homes
// can invalidate it.
StateRoom& room_of(StateResponse& s, std::size_t home, std::size_t r) {
  return s.Users->front().Homes->at(home).Rooms->at(r);
}

// Wires a processor to an in-memory store and a publisher that records messages instead of sending
// them. GoogleTest builds a new fixture for each test, so every test starts with no stored state
// and no recorded messages.
class ProcessorTest : public ::testing::Test {
 protected:
  // The log sink is global, so it is replaced for each test; the info level lets the tests look
  // for the processor's informational texts.
  void SetUp() override {
    sink_ = std::make_shared<test_support::MemorySink>();
    base::logging::SetSink(sink_);
    base::logging::SetLevel(base::logging::Level::kInfo);
  }
  // Detaches the sink so that later logging doesn't reach the sink of a finished test.
  void TearDown() override { base::logging::SetSink(nullptr); }

  // The reports published since the last call, as "service/device=value", in
  // order (the processor publishes on the calling thread).
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const auto& m : published_.Messages()) {
      auto addr = bus::NewAddressFromString(m.topic);
      // Messages whose topic doesn't parse or isn't a device address are left out, so the expected
      // lists hold device reports only.
      if (!addr.ok() || addr->ResourceType != "dev") continue;
      auto j = nlohmann::json::parse(m.payload);
      const auto& val = j["val"];
      // A thermostat value is an object whose "temp" is already a string, hence "22.000000"; the
      // other values are plain numbers, shown as their JSON text, such as "21.5" or "19".
      std::string shown = val.is_object() ? val["temp"].get<std::string>() : val.dump();
      out.push_back(addr->ServiceName + "/" + addr->ServiceAddress + "=" + shown);
    }
    // Without this, a later call would return the earlier reports again, and the table test below
    // would see those of previous cases.
    published_.Clear();
    return out;
  }

  test_support::RecordingPublisher published_;
  cloudtest::MemoryConfigStore store_;
  // Must stay declared after published_ and store_: members are initialised in declaration order,
  // and the processor is built from both.
  std::unique_ptr<cloud::Processor> processor_ = cloud::NewProcessor(store_, published_);
  std::shared_ptr<test_support::MemorySink> sink_;
};

// Per heater the order is temperature, target, energy, with heaters in state order. A room's
// temperature and target are repeated for each heater in it, so 4001 and 4002 both show 21.5 and
// 22.
const std::vector<std::string> kEveryValue = {
    "sensor_temp/4001=21.5", "thermostat/4001=22.000000", "meter_elec/4001=1",
    "sensor_temp/4002=21.5", "thermostat/4002=22.000000", "meter_elec/4002=2.5",
    "sensor_temp/4003=19",   "thermostat/4003=18.000000", "meter_elec/4003=0.3",
};

TEST_F(ProcessorTest, FirstRunReportsEveryValueInOrderAndStoresTheState) {
  processor_->ProcessInSession(base_state(), store_.Session());
  EXPECT_THAT(Reports(), ElementsAreArray(kEveryValue));
  EXPECT_EQ(store_.GetAdaxState(), base_state());
  // An empty store is logged as {Users:[]}. The last text stops partway through the state, so it
  // pins the format without spelling out every heater.
  for (const char* text : {"<processor> no existing temperature detected. new temperature: [21.500000]",
                           "<processor> no existing target temperature detected. new target temperature: [22.000000]",
                           "<processor> no existing energy detected. new energy: [0.300000]",
                           "<processor> existing state: {Users:[]}",
                           "<processor> new state: {Users:[{Id:1001 Status:active Homes:[{ID:2001 Rooms:[{ID:3001 "
                           "HeatingEnabled:true TargetTemperature:2200 Temperature:2150 Devices:[{ID:4001 "
                           "PowerUsage:{TimeFrom:0 TimeTo:0 Energy:1000} Online:true} {ID:4002"}) {
    EXPECT_TRUE(sink_->Contains(text)) << text;
  }
}

TEST_F(ProcessorTest, ReportsWhatChangedAgainstTheStoredState) {
  // One row: stored edits the state saved beforehand, next edits the incoming one, both starting
  // from base_state. first selects ProcessFirst, and want is the exact ordered list of reports.
  struct Case {
    const char* name;
    std::function<void(StateResponse& stored)> stored;
    std::function<void(StateResponse& next)> next;
    bool first;
    std::vector<std::string> want;
  };
  const auto same = [](StateResponse&) {};
  // ProcessFirst reports everything even when the stored state is identical. The 21.370001 for a
  // target of 2137 shows single-precision rounding in the six-decimal text.
  const Case cases[] = {
      {"nothing changed", same, same, false, {}},
      {"nothing changed, first run", same, same, true, kEveryValue},
      {"room temperature, once per heater in the room", same,
       [](StateResponse& s) { room_of(s, 0, 0).Temperature = 2160; }, false,
       {"sensor_temp/4001=21.6", "sensor_temp/4002=21.6"}},
      {"target temperature", same, [](StateResponse& s) { room_of(s, 0, 1).TargetTemperature = 2137; }, false,
       {"thermostat/4003=21.370001"}},
      {"energy by one watt-hour", same,
       [](StateResponse& s) { room_of(s, 0, 0).Devices->at(0).PowerUsage.Energy = 1001; }, false,
       {"meter_elec/4001=1.001"}},
      {"negative temperature", same, [](StateResponse& s) { room_of(s, 0, 1).Temperature = -250; }, false,
       {"sensor_temp/4003=-2.5"}},
      {"stored state with two users counts as none",
       [](StateResponse& s) { s.Users->push_back(user(1002, {})); }, same, false, kEveryValue},
      {"room moved to another home",
       same,
       [](StateResponse& s) {
         // A copy, because pop_back destroys the room that room_of refers to. Heater 4003 then
         // reports all three values though none changed, as its room isn't found under home 2002
         // in the stored state.
         StateRoom moved = room_of(s, 0, 1);
         s.Users->front().Homes->at(0).Rooms->pop_back();
         s.Users->front().Homes->push_back(StateHome{2002, std::vector<StateRoom>{moved}});
       },
       false, {"sensor_temp/4003=19", "thermostat/4003=18.000000", "meter_elec/4003=0.3"}},
      // Room values are looked up by room, so only the heater's own energy is new.
      {"new heater in a known room",
       same, [](StateResponse& s) { room_of(s, 0, 1).Devices->push_back(device(4004, 0)); }, false,
       {"meter_elec/4004=0"}},
      {"heater gone, room without heaters", same,
       [](StateResponse& s) { room_of(s, 0, 1).Devices = std::nullopt; }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both states are rebuilt for each case, because processing the previous case replaced the
    // stored state with its own.
    StateResponse stored = base_state();
    c.stored(stored);
    ASSERT_TRUE(store_.SetAdaxState(stored).ok());
    StateResponse next = base_state();
    c.next(next);
    sink_->Clear();

    if (c.first) {
      processor_->ProcessFirst(next);
    } else {
      processor_->ProcessInSession(next, store_.Session());
    }
    EXPECT_THAT(Reports(), ElementsAreArray(c.want));
    // Holds for every row, including those that publish nothing, such as the removed heaters.
    EXPECT_EQ(store_.GetAdaxState(), next);
  }
}

TEST_F(ProcessorTest, UnchangedValuesLogTheirNoChangeTexts) {
  ASSERT_TRUE(store_.SetAdaxState(base_state()).ok());
  processor_->ProcessInSession(base_state(), store_.Session());
  EXPECT_THAT(Reports(), IsEmpty());
  for (const char* text :
       {"<processor> existing temperature: [19.000000]. new temperature: [19.000000]. no temperature change detected",
        "<processor> existing target temperature: [22.000000]. new target temperature: [22.000000]. no target "
        "temperature change detected",
        "<processor> existing energy: [2.500000]. new energy: [2.500000]. no energy change detected"}) {
    EXPECT_TRUE(sink_->Contains(text)) << text;
  }

  // Compares with the state the first call stored, so only room 3001's temperature differs, 21.5
  // against 21.6.
  StateResponse next = base_state();
  room_of(next, 0, 0).Temperature = 2160;
  processor_->ProcessInSession(next, store_.Session());
  EXPECT_TRUE(sink_->Contains("<processor> temperature change detected or first run. existing temperature: "
                              "[21.500000], new temperature: [21.600000]"));
}

TEST_F(ProcessorTest, FailedPublishesAreLoggedAndTheStateIsStillStored) {
  published_.FailWith(base::Error("transport stopped"));  // every publish now fails at once
  processor_->ProcessInSession(base_state(), store_.Session());
  EXPECT_TRUE(sink_->Contains("<processor> publishing MQTT message"));
  EXPECT_EQ(store_.GetAdaxState(), base_state());
  // Publishing fails for every report, yet the state is stored exactly once for the whole run.
  EXPECT_EQ(store_.StateStores(), 1);
}

TEST_F(ProcessorTest, AFailedStoreIsLoggedAfterPublishing) {
  // Only storing fails; the full list of reports below shows that publishing doesn't depend on the
  // store succeeding.
  store_.FailStateStore(true);
  processor_->ProcessInSession(base_state(), store_.Session());
  EXPECT_THAT(Reports(), ElementsAreArray(kEveryValue));
  EXPECT_TRUE(sink_->Contains("setting the Adax state"));
  EXPECT_TRUE(sink_->Contains("storage: cannot save state"));
}

// A state fetched in a session that a logout has ended since is neither
// reported nor stored; one of the current session is.
TEST_F(ProcessorTest, AStateOfAnEndedSessionIsDropped) {
  store_.SetUserID(1001);
  // Must be read before Logout, so that it names the session that has ended by the time the state
  // is processed.
  const std::uint64_t fetched_in = store_.Session();
  store_.Logout();
  processor_->ProcessInSession(base_state(), fetched_in);
  EXPECT_THAT(Reports(), IsEmpty());
  EXPECT_EQ(store_.StateStores(), 0);
  EXPECT_FALSE(store_.GetAdaxState().Users.has_value());
  EXPECT_TRUE(sink_->Contains("<processor> state dropped"));

  // After a new login the same state goes through with the current session, so the drop depended
  // on the session passed in, not on the state.
  store_.SetUserID(1001);
  processor_->ProcessInSession(base_state(), store_.Session());
  EXPECT_THAT(Reports(), ElementsAreArray(kEveryValue));
  EXPECT_EQ(store_.GetAdaxState(), base_state());
}

TEST_F(ProcessorTest, AStateWithoutUsersChangesNothing) {
  ASSERT_TRUE(store_.SetAdaxState(base_state()).ok());
  // Covers both ways of having no user: an absent list and a present but empty one. ProcessFirst
  // is used because it otherwise reports every value; here it publishes nothing and the earlier
  // stored state survives.
  for (const auto& users : {std::optional<std::vector<StateUser>>{}, std::optional(std::vector<StateUser>{})}) {
    StateResponse empty;
    empty.Users = users;
    processor_->ProcessFirst(empty);
    EXPECT_THAT(Reports(), IsEmpty());
    EXPECT_EQ(store_.GetAdaxState(), base_state());
  }
  EXPECT_TRUE(sink_->Contains("<processor> state holds no user"));
}

}  // namespace
