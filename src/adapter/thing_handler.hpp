#pragma once
// Announcing and withdrawing heater things: "cmd.system.sync",
// "cmd.thing.get_inclusion_report" and "cmd.thing.delete", and the inclusion
// and exclusion reports the login, the logout and the uninstall send too.
// Every report goes to the adapter's event topic.

#include <string_view>

#include "adapter/config_service.hpp"
#include "adapter/network_service.hpp"
#include "base/error.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"
#include "cloud/client.hpp"
#include "cloud/model.hpp"
#include "cloud/processor.hpp"

namespace adapter {

class ThingHandler {
 public:
  ThingHandler(bus::Publisher& publisher, Service& config, cloud::Client& client, cloud::Processor& processor);

  // Fetches the configuration and the state, announces every device,
  // processes the state as a first run and answers (no fallback topic).
  void HandleSync(const bus::Message& envelope);
  // The inclusion report of every stored device whose ID is the asked text.
  void HandleGetInclusionReport(const bus::Message& envelope);
  // The exclusion report of the given address, stored or not.
  void HandleDelete(const bus::Message& envelope);

  // Inclusion reports for every device of a fetched configuration; false
  // (after logging) when a publish failed, and the devices after it are not
  // announced.
  bool IncludeDevices(const cloud::ConfigurationResponse& configuration);
  // Exclusion reports for every device of `configuration`, each with the
  // request's "uid" as "corid"; a failed publish is logged and the walk goes on.
  void ExcludeDevices(const cloud::ConfigurationResponse& configuration, const bus::QuibMessage& request);

 private:
  base::Status publish_inclusion_report(std::string_view device, std::string_view name);
  base::Status publish_exclusion_report(std::string_view device, const bus::QuibMessage& request);

  bus::Publisher& publisher_;
  Service& config_;
  cloud::Client& client_;
  cloud::Processor& processor_;
  NetworkService network_;
};

}  // namespace adapter
