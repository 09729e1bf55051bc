#include "framework/hub_info.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/record_decoding.hpp"

namespace hub {

void to_json(nlohmann::ordered_json& j, const Info& info) {
  j = nlohmann::ordered_json::object();
  j["hub_id"] = info.HubID;
  j["site_id"] = info.SiteID;
  j["site_name"] = info.SiteName;
  j["site_type"] = info.SiteType;
  j["environment"] = info.Environment;
  j["cloud_api_root_url"] = info.CloudAPIRootURL;
}

void from_json(const nlohmann::json& j, Info& info) {
  if (j.is_null()) return;
  if (!j.is_object()) throw base::DecodeError(base::DescribeValue(j), "Info");
  using base::DecodeField;
  DecodeField(j, "hub_id", info.HubID);
  DecodeField(j, "site_id", info.SiteID);
  DecodeField(j, "site_name", info.SiteName);
  DecodeField(j, "site_type", info.SiteType);
  DecodeField(j, "environment", info.Environment);
  DecodeField(j, "cloud_api_root_url", info.CloudAPIRootURL);
}

std::string DefaultInfoPath() {
  const char* env = std::getenv(kInfoPathEnv);
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultInfoPath);
}

base::Result<Info> LoadInfo(std::string_view path) {
  const std::string chosen = path.empty() ? DefaultInfoPath() : std::string(path);
  auto bytes = base::ReadFile(chosen);
  if (!bytes) return base::Error::Wrap(bytes.error(), "info loader: failed to load info file at path {}", chosen);
  auto document = base::json::Parse(*bytes);
  if (!document) {
    return base::Error::Wrap(document.error(), "info loader: failed to unmarshal info file at path {}", chosen);
  }
  Info info;
  try {
    from_json(*document, info);
  } catch (const std::exception& e) {
    return base::Error::Wrap(base::Error(e.what()), "info loader: failed to unmarshal info file at path {}", chosen);
  }
  return info;
}

}  // namespace hub
