#pragma once
// What other command handlers use of the thing handler's reports (the login
// announces the heaters, the logout and the uninstall withdraw them), handed
// to them at construction as callbacks by whoever builds the handlers (the
// router), so that no handler knows another.

#include <functional>

#include "bus/message.hpp"
#include "cloud/model.hpp"

namespace adapter {

// Inclusion reports for every device of a fetched configuration; false
// (after logging) when a publish failed, and the devices after it are not
// announced.
using IncludeDevicesFn = std::function<bool(const cloud::ConfigurationResponse& configuration)>;
// Exclusion reports for every device of `configuration`, each with the
// request's "uid" as "corid"; a failed publish is logged and the walk goes on.
using ExcludeDevicesFn =
    std::function<void(const cloud::ConfigurationResponse& configuration, const bus::QuibMessage& request)>;

}  // namespace adapter
