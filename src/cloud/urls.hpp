#pragma once
// Where the heater cloud is: the heater maker's public API (users) and the
// partner proxy (configuration, state, control).
//
// The base URLs are built in (HTTPS); the environment variables
// ADAX_HEATER_API_URL and ADAX_PARTNER_API_URL replace them when set and not
// empty (the partner one replaces both the production and the beta URL).
// The three partner URLs are process-wide and set once at start-up, before
// the first cloud call:
//
//   cloud::SetPartnerURLs(info.Environment);   // "beta" or anything else
//   cloud::StateURL();   // <partner base>/api/control/edge/proxy/adax/state

#include <string>
#include <string_view>

namespace cloud {

inline constexpr const char* kHeaterApiUrlEnv = "ADAX_HEATER_API_URL";
inline constexpr const char* kPartnerApiUrlEnv = "ADAX_PARTNER_API_URL";

inline constexpr std::string_view kUsersPath = "/r-api/rest/users";
inline constexpr std::string_view kConfigurationPath = "/api/control/edge/proxy/adax/configuration";
inline constexpr std::string_view kStatePath = "/api/control/edge/proxy/adax/state";
inline constexpr std::string_view kControlPath = "/api/control/edge/proxy/adax/control";

// The heater maker's API base URL (no trailing slash).
std::string HeaterApiBaseURL();
// The partner proxy's base URL for the hub's environment: beta exactly when
// the environment is "beta", production otherwise (no trailing slash).
std::string PartnerApiBaseURL(std::string_view environment);

// The users URL: the heater maker's base URL + "/r-api/rest/users".
std::string UsersURL();

// Sets the three partner URLs from the environment's partner base URL.
void SetPartnerURLs(std::string_view environment);
// Sets them from a given base URL.
void SetPartnerURLsFromBase(std::string_view base);

// The current partner URLs; empty until set.
std::string ConfigurationURL();
std::string StateURL();
std::string ControlURL();

}  // namespace cloud
