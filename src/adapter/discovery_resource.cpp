/*
 * Fills in a fixed descriptor whose resource name and technology both come from the adapter's name
 * constant, and hands it back by value.
 */
#include "adapter/discovery_resource.hpp"

#include "cloud/reports.hpp"

namespace adapter {

bus::Resource GetDiscoveryResource() {
  bus::Resource r;
  r.ResourceName = cloud::kAdapterName;
  r.ResourceType = "ad";
  r.Author = "your email";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = cloud::kAdapterName;
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.ConfigRequired = false;
  r.IsInstanceConfigurable = false;
  r.InstanceId = "1";
  return r;
}

}  // namespace adapter
