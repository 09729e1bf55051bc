#pragma once
// The configuration record every hub app shares (work directory, MQTT
// connection, log settings, time of the last change) and the rule that its
// file is "config.json". An app's own record embeds `Default` and adds its
// fields; the stored keys of `Default` sit at the top level of the file.

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "framework/storage.hpp"

namespace config {

inline constexpr std::string_view kFileName = "config.json";

struct Default {
  std::string WorkDir;             // not stored
  std::string ConfigDir;           // not stored; set to the work directory
  std::string MQTTServerURI;       // "mqtt_server_uri"
  std::string MQTTUsername;        // "mqtt_server_username"
  std::string MQTTPassword;        // "mqtt_server_password"
  std::string MQTTClientIDPrefix;  // "mqtt_client_id_prefix"
  std::string InfoFile;            // "info_file"
  std::string LogFile;             // "log_file"
  std::string LogLevel;            // "log_level"
  std::string LogFormat;           // "log_format"
  std::string ConfiguredAt;        // "configured_at", RFC 3339 local time

  bool operator==(const Default&) const = default;
};

// The stored keys of Default, in declared order.
inline constexpr std::array<std::string_view, 9> kDefaultKeys = {
    "mqtt_server_uri", "mqtt_server_username", "mqtt_server_password", "mqtt_client_id_prefix", "info_file",
    "log_file",        "log_level",            "log_format",           "configured_at"};

// WorkDir and ConfigDir set to `workdir`, every other field empty.
Default NewDefault(std::string_view workdir);

// The storage of an app's configuration record: file "config.json" in
// `workdir` (data, backup and defaults files).
std::unique_ptr<storage::Storage> NewStorage(storage::Record& record, std::string_view workdir);

// Decodes the stored keys of Default found in `object` onto `out` (overlay,
// storage rules). Throws base::DecodeError on a bad value.
void DecodeRecord(const nlohmann::json& object, Default& out);

// Appends the stored keys of Default to `object` in declared order.
void to_json(nlohmann::ordered_json& object, const Default& in);

// The key of the broker password, for records shown to others without it.
inline constexpr std::string_view kPasswordKey = "mqtt_server_password";

// The current local time as RFC 3339 text with whole seconds and the zone as
// Z or a signed hours:minutes offset, e.g. 2024-03-01T14:05:09+01:00.
std::string NowRFC3339();

}  // namespace config
