#include "framework/config.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/record_decoding.hpp"

namespace config {

Default NewDefault(std::string_view workdir) {
  Default d;
  // Neither directory has a JSON key here, so these values survive a later DecodeRecord.
  d.WorkDir = std::string(workdir);
  d.ConfigDir = std::string(workdir);
  return d;
}

std::unique_ptr<storage::Storage> NewStorage(storage::Record& record, std::string_view workdir) {
  return storage::New(record, workdir, kFileName);
}

void DecodeRecord(const nlohmann::json& object, Default& out) {
  using base::DecodeField;
  DecodeField(object, "mqtt_server_uri", out.MQTTServerURI);
  DecodeField(object, "mqtt_server_username", out.MQTTUsername);
  DecodeField(object, "mqtt_server_password", out.MQTTPassword);
  DecodeField(object, "mqtt_client_id_prefix", out.MQTTClientIDPrefix);
  DecodeField(object, "info_file", out.InfoFile);
  DecodeField(object, "log_file", out.LogFile);
  DecodeField(object, "log_level", out.LogLevel);
  DecodeField(object, "log_format", out.LogFormat);
  DecodeField(object, "configured_at", out.ConfiguredAt);
}

void to_json(nlohmann::ordered_json& object, const Default& in) {
  // An existing object is kept, so an app's record can write its own keys and these into the same
  // one.
  if (!object.is_object()) object = nlohmann::ordered_json::object();
  object["mqtt_server_uri"] = in.MQTTServerURI;
  object["mqtt_server_username"] = in.MQTTUsername;
  object["mqtt_server_password"] = in.MQTTPassword;
  object["mqtt_client_id_prefix"] = in.MQTTClientIDPrefix;
  object["info_file"] = in.InfoFile;
  object["log_file"] = in.LogFile;
  object["log_level"] = in.LogLevel;
  object["log_format"] = in.LogFormat;
  object["configured_at"] = in.ConfiguredAt;
}

std::string NowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent calls share no buffer.
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;  // seconds east of UTC
  if (offset == 0) return out + "Z";
  // The sign is split off first because division would leave it on both parts. An offset of -12600
  // gives magnitude 12600, then 3 hours and 1800 / 60 = 30 minutes: "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

}  // namespace config
