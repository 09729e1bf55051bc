#include "adapter/discovery_resource.hpp"

namespace adapter {

bus::Resource GetDiscoveryResource() {
  bus::Resource r;
  r.ResourceName = "adax";
  r.ResourceType = "ad";
  r.Author = "your email";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = "adax";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.ConfigRequired = false;
  r.IsInstanceConfigurable = false;
  r.InstanceId = "1";
  return r;
}

}  // namespace adapter
