/*
 * Builds the heater cloud's URLs from a built-in or environment base. The users URL is worked out
 * anew at each call, while the partner URLs are composed by a setter, kept in globals and copied
 * out by the getters under a shared lock.
 */
#include "cloud/urls.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace cloud {

namespace {

std::shared_mutex g_mu;  // guards the three URLs
std::string g_configuration_url;
std::string g_state_url;
std::string g_control_url;

// All trailing slashes go, so "host//" plus a path starting with "/" joins with a single slash;
// text made of slashes alone becomes empty.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string from_env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return without_trailing_slash(value != nullptr && value[0] != '\0' ? value : fallback);
}

std::string read(const std::string& url) {
  // The argument is a reference to a global, so the lock must come before the copy made by the
  // return.
  std::shared_lock lk(g_mu);
  return url;
}

}  // namespace

std::string HeaterApiBaseURL() { return from_env_or(kHeaterApiUrlEnv, ADAX_HEATER_API_URL); }

std::string PartnerApiBaseURL(std::string_view environment) {
  return from_env_or(kPartnerApiUrlEnv, environment == "beta" ? ADAX_PARTNER_API_URL_BETA : ADAX_PARTNER_API_URL_PROD);
}

std::string UsersURL() { return HeaterApiBaseURL() + std::string(kUsersPath); }

void SetPartnerURLs(std::string_view environment) { SetPartnerURLsFromBase(PartnerApiBaseURL(environment)); }

void SetPartnerURLsFromBase(std::string_view base) {
  std::string b = without_trailing_slash(std::string(base));
  std::unique_lock lk(g_mu);
  g_configuration_url = b + std::string(kConfigurationPath);
  g_state_url = b + std::string(kStatePath);
  g_control_url = b + std::string(kControlPath);
}

std::string ConfigurationURL() { return read(g_configuration_url); }
std::string StateURL() { return read(g_state_url); }
std::string ControlURL() { return read(g_control_url); }

}  // namespace cloud
