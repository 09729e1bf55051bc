#pragma once
// The hub's own description file, from which the adapter takes the hub's
// environment ("beta" selects the beta partner endpoints, anything else
// production). The file belongs to the hub; it is only read.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hub {

// The hub's environment name.
using Environment = std::string;
inline constexpr std::string_view kEnvironmentBeta = "beta";
inline constexpr std::string_view kEnvironmentProd = "prod";

// Built-in path of the hub information file.
inline constexpr std::string_view kDefaultInfoPath = "/var/lib/velmora/hub/hub.json";
// Environment variable that, when set and not empty, replaces the built-in path.
inline constexpr const char* kInfoPathEnv = "ADAX_HUB_INFO_PATH";

struct Info {
  std::string HubID;             // "hub_id"
  std::string SiteID;            // "site_id"
  std::string SiteName;          // "site_name"
  std::string SiteType;          // "site_type"
  hub::Environment Environment;  // "environment"
  std::string CloudAPIRootURL;   // "cloud_api_root_url"

  bool operator==(const Info&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Info& info);
// Overlay of the keys found (others ignored); throws base::DecodeError on a
// value that is not a string.
void from_json(const nlohmann::json& j, Info& info);

// The path LoadInfo reads when given an empty path: ADAX_HUB_INFO_PATH when
// set and not empty, else the built-in path.
std::string DefaultInfoPath();

// Reads the hub information file. An empty path reads DefaultInfoPath().
// Errors: "info loader: failed to load info file at path <p>: <cause>" and
// "info loader: failed to unmarshal info file at path <p>: <cause>".
// Nothing is validated; an absent key leaves its field empty.
base::Result<Info> LoadInfo(std::string_view path = {});

}  // namespace hub
