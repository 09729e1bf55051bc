/*
 * Fetches the stored user's configuration and saves it under the login session it was asked for,
 * so that a result outliving its session is dropped.
 */
#include "cloud/config_store.hpp"

#include "base/logger.hpp"
#include "cloud/client.hpp"

namespace cloud {

void StoreConfiguration(ConfigStore& config, std::uint64_t session, const ConfigurationResponse& configuration) {
  auto stored = config.SetAdaxConfigurationIn(session, configuration);
  if (!stored) {
    base::logging::Error("setting the Adax configuration", {{"error", stored.error()}});
  } else if (!*stored) {
    base::logging::Info("<client> configuration dropped: it was fetched for a login session that has ended");
  }
}

base::Result<ConfigurationResponse> FetchAndStoreConfiguration(const Client& client, ConfigStore& config) {
  // Read the other way round, a logout between the two reads would pair the old user ID with the
  // new session, and the old user's heaters would be stored.
  const std::uint64_t session = config.Session();  // before the user ID it belongs to
  auto configuration = client.GetConfiguration(config.GetUserID());
  if (configuration) StoreConfiguration(config, session, *configuration);
  return configuration;
}

}  // namespace cloud
