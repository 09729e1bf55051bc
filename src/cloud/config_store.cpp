#include "cloud/config_store.hpp"

#include "base/logger.hpp"

namespace cloud {

void StoreConfiguration(ConfigStore& config, std::uint64_t session, const ConfigurationResponse& configuration) {
  auto stored = config.SetAdaxConfigurationIn(session, configuration);
  if (!stored) {
    base::logging::Error("setting the Adax configuration", {{"error", stored.error()}});
  } else if (!*stored) {
    base::logging::Info("<client> configuration dropped: it was fetched for a login session that has ended");
  }
}

}  // namespace cloud
