#include "cloud/walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CloudWalk, StoredDevicesInOrderOfTheFirstUser) {
  auto config = cloud::ReadJson<cloud::ConfigurationResponse>(
      R"({"users":[{"id":1,"status":"active","homes":[)"
      R"({"id":2,"name":"Home","rooms":[{"id":3,"name":"Living","devices":[{"id":5,"name":"A"},{"id":6,"name":"B"}]},)"
      R"({"id":4,"name":"Empty","devices":null}]},)"
      R"({"id":7,"name":"Cabin","rooms":[{"id":8,"name":"Hall","devices":[{"id":-9,"name":"C"}]}]}]},)"
      R"({"id":10,"homes":[{"id":11,"rooms":[{"id":12,"devices":[{"id":13,"name":"other user"}]}]}]}]})");
  ASSERT_TRUE(config.ok());
  std::vector<std::string> seen;
  EXPECT_TRUE(cloud::ForEachDevice(*config, [&](const cloud::ConfigurationDevice& d) {
    seen.push_back(std::to_string(d.ID) + " " + d.Name);
    return true;
  }));
  EXPECT_THAT(seen, ::testing::ElementsAre("5 A", "6 B", "-9 C"));

  seen.clear();
  EXPECT_FALSE(cloud::ForEachDevice(*config, [&](const cloud::ConfigurationDevice& d) {
    seen.push_back(d.Name);
    return d.ID != 6;
  }));
  EXPECT_THAT(seen, ::testing::ElementsAre("A", "B"));
  EXPECT_TRUE(cloud::ForEachDevice(cloud::ConfigurationResponse{}, [](const auto&) { return false; }));
}

}  // namespace
