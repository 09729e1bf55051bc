/*
 * Checks the order in which cloud::ForEachDevice visits the devices of a configuration and of a
 * state, and how a visitor ends the walk early. The responses are parsed from JSON, then a helper
 * walks them and records each visit as text. Only the first user is walked, and null or empty
 * lists are passed over.
 */
#include "cloud/walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Home, room and device of every visit, as "home/room/device", and whether
// the walk went to its end. The visit of device `stop_at` ends the walk.
struct Visits {
  std::vector<std::string> seen;
  bool complete = false;
};

// The default of -1 matches no device in these tests, so the walk runs to its end. Other negative
// IDs do occur, such as -9 and -5.
template <typename Response>
Visits Walk(const Response& response, std::int32_t stop_at = -1) {
  Visits v;
  v.complete = cloud::ForEachDevice(response, [&](const auto& home, const auto& room, const auto& device) {
    v.seen.push_back(std::to_string(home.ID) + "/" + std::to_string(room.ID) + "/" + std::to_string(device.ID));
    return device.ID != stop_at;
  });
  return v;
}

TEST(CloudWalk, ConfigurationDevicesInOrderOfTheFirstUser) {
  auto config = cloud::ReadJson<cloud::ConfigurationResponse>(
      R"({"users":[{"id":1,"status":"active","homes":[)"
      R"({"id":2,"name":"Home","rooms":[{"id":3,"name":"Living","devices":[{"id":5,"name":"A"},{"id":6,"name":"B"}]},)"
      R"({"id":4,"name":"Empty","devices":null}]},)"
      R"({"id":7,"name":"Bare","rooms":null},)"
      R"({"id":8,"name":"Cabin","rooms":[{"id":9,"name":"Hall","devices":[{"id":-9,"name":"C"}]}]}]},)"
      R"({"id":10,"homes":[{"id":11,"rooms":[{"id":12,"devices":[{"id":13,"name":"other user"}]}]}]}]})");
  ASSERT_TRUE(config.ok());
  const Visits all = Walk(*config);
  EXPECT_THAT(all.seen, ElementsAre("2/3/5", "2/3/6", "8/9/-9"));
  EXPECT_TRUE(all.complete);
  // The visit is recorded before the callback returns false, so device 6 is still listed. The stop
  // ends the outer levels too: home 8 is not reached.
  const Visits stopped = Walk(*config, 6);
  EXPECT_THAT(stopped.seen, ElementsAre("2/3/5", "2/3/6"));
  EXPECT_FALSE(stopped.complete);
  const Visits none = Walk(cloud::ConfigurationResponse{});
  EXPECT_THAT(none.seen, IsEmpty());
  EXPECT_TRUE(none.complete);
}

TEST(CloudWalk, StateDevicesInOrderOfTheFirstUser) {
  auto state = cloud::ReadJson<cloud::StateResponse>(
      R"({"users":[{"id":1,"homes":[{"id":10,"rooms":[{"id":100,"devices":[{"id":7}]},{"id":101,"devices":[]}]},)"
      R"({"id":11,"rooms":[{"id":110,"devices":[{"id":7},{"id":-5}]}]}]},)"
      R"({"id":2,"homes":[{"id":20,"rooms":[{"id":200,"devices":[{"id":9}]}]}]}]})");
  ASSERT_TRUE(state.ok());
  const Visits all = Walk(*state);
  EXPECT_THAT(all.seen, ElementsAre("10/100/7", "11/110/7", "11/110/-5"));
  EXPECT_TRUE(all.complete);
  // Device 7 is in two homes and is visited in both by a full walk; here its first visit already
  // stops everything.
  const Visits stopped = Walk(*state, 7);
  EXPECT_THAT(stopped.seen, ElementsAre("10/100/7"));
  EXPECT_FALSE(stopped.complete);
  EXPECT_THAT(Walk(cloud::StateResponse{}).seen, IsEmpty());
}

}  // namespace
