/*
 * Parses nested JSON into a configuration and pins the exact one-line text DescribeConfiguration
 * makes of it.
 */
#include "cloud/describe.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CloudDescribe, ConfigurationWithItsFieldNames) {
  auto two = cloud::ReadJson<cloud::ConfigurationResponse>(
      R"({"users":[{"id":1,"status":"active","homes":[{"id":2,"name":"Home","rooms":[{"id":3,"name":"Living",)"
      R"("devices":[{"id":5,"name":"A","type":"heater","powerRating":600}]}]}]},{"id":9,"homes":null}]})");
  // A failed parse must end the test here, because the next check dereferences the result.
  ASSERT_TRUE(two.ok());
  // User 9 has no status and null homes, yet both fields still print, as an empty Status and
  // Homes:[].
  EXPECT_EQ(cloud::DescribeConfiguration(*two),
            "&{Users:[{ID:1 Status:active Homes:[{ID:2 Name:Home Rooms:[{ID:3 Name:Living Devices:[{ID:5 Name:A "
            "Type:heater PowerRating:600}]}]}]} {ID:9 Status: Homes:[]}]}");
  EXPECT_EQ(cloud::DescribeConfiguration(cloud::ConfigurationResponse{}), "&{Users:[]}");
}

}  // namespace
