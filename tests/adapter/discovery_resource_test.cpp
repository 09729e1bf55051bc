// The adapter's discovery description, written as it goes on the bus.

#include "adapter/discovery_resource.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"

namespace {

TEST(DiscoveryResource, IsWrittenWithEveryKeyInOrder) {
  nlohmann::ordered_json j = adapter::GetDiscoveryResource();
  auto text = base::json::Write(j);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"resource_name":"adax","resource_type":"ad","resource_full_name":"","description":"",)"
            R"("author":"your email","version":"1","package_name":"","state":"","app_info":{},)"
            R"("adapter_info":{"fw_version":"all","technology":"adax","hw_dependency":null,)"
            R"("network_management_type":"inclusion_exclusion"},"config_required":false,"configs":null,)"
            R"("props":null,"doc_url":"","is_instance_configurable":false,"instance_id":"1"})");
}

}  // namespace
