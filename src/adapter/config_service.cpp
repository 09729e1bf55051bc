#include "adapter/config_service.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/logger.hpp"
#include "base/record_decoding.hpp"
#include "cloud/minutes.hpp"
#include "cloud/poller.hpp"

namespace adapter {

base::Status Config::Overlay(const nlohmann::json& document) {
  try {
    if (document.is_null()) return {};
    if (!document.is_object()) throw base::DecodeError(base::DescribeValue(document), "Config");
    config::DecodeRecord(document, *this);
    const nlohmann::json* poll_time = base::FindKey(document, "poll_time_min");
    if (poll_time != nullptr && poll_time->is_number()) {
      auto text = base::json::Write(nlohmann::ordered_json(*poll_time));
      if (!text) return text.error();
      PollTimeMin = std::move(*text);
    } else {
      base::DecodeField(document, "poll_time_min", PollTimeMin);
    }
    base::DecodeField(document, "user", UserID);
    base::DecodeField(document, "errors", Errors);
    base::DecodeField(document, "configuration", AdaxConfiguration);
    base::DecodeField(document, "state", AdaxState);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return {};
}

base::Result<nlohmann::ordered_json> Config::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  config::to_json(j, static_cast<const config::Default&>(*this));
  j["poll_time_min"] = PollTimeMin;
  j["user"] = UserID;
  j["errors"] = Errors;
  j["configuration"] = AdaxConfiguration;
  j["state"] = AdaxState;
  return j;
}

std::vector<std::string_view> Config::Keys() const {
  std::vector<std::string_view> keys(config::kDefaultKeys.begin(), config::kDefaultKeys.end());
  keys.insert(keys.end(), {"poll_time_min", "user", "errors", "configuration", "state"});
  return keys;
}

std::function<void()> Config::Checkpoint() {
  return [this, kept = Config(*this)]() { *this = kept; };
}

// record_ is declared before storage_, so the storage is destroyed first and the record it was
// built over outlives it.
Service::Service(std::unique_ptr<Config> record, std::unique_ptr<storage::Storage> storage)
    : record_(std::move(record)), storage_(std::move(storage)) {}

base::Status Service::Load() { return storage_->Load(); }

#define ADAX_GETTER(Type, Name, Field)        \
  Type Service::Name() const {                \
    std::shared_lock read(lock_);             \
    return record_->Field;                    \
  }

ADAX_GETTER(std::string, GetMQTTServerURI, MQTTServerURI)
ADAX_GETTER(std::string, GetMQTTClientIDPrefix, MQTTClientIDPrefix)
ADAX_GETTER(std::string, GetMQTTUsername, MQTTUsername)
ADAX_GETTER(std::string, GetMQTTPassword, MQTTPassword)
ADAX_GETTER(std::string, GetPollTimeMin, PollTimeMin)
ADAX_GETTER(std::int32_t, GetUserID, UserID)
ADAX_GETTER(std::string, GetWorkDir, WorkDir)
ADAX_GETTER(std::string, GetLogLevel, LogLevel)
ADAX_GETTER(std::string, GetLogFile, LogFile)
ADAX_GETTER(std::string, GetLogFormat, LogFormat)
ADAX_GETTER(std::string, GetErrors, Errors)
ADAX_GETTER(cloud::ConfigurationResponse, GetAdaxConfiguration, AdaxConfiguration)
ADAX_GETTER(cloud::StateResponse, GetAdaxState, AdaxState)

#undef ADAX_GETTER

namespace {
void LogClamp(std::int32_t given, std::int32_t used) {
  base::logging::Info(fmt::format("invalid poll time value: [{} minutes]. setting the poll interval to [{} minutes]",
                            given, used));
}
}  // namespace

base::Status Service::SetPollTimeMin(std::int32_t minutes) {
  std::unique_lock write(lock_);
  if (minutes < kMinPollTimeMin) {
    LogClamp(minutes, kMinPollTimeMin);
    minutes = kMinPollTimeMin;
  }
  if (minutes > kMaxPollTimeMin) {
    LogClamp(minutes, kMaxPollTimeMin);
    minutes = kMaxPollTimeMin;
  }
  std::string text = std::to_string(minutes);
  if (record_->PollTimeMin == text) return {};
  record_->PollTimeMin = std::move(text);
  return stamp_and_save();
}

base::Status Service::SetUserID(std::int32_t user_id) {
  std::unique_lock write(lock_);
  // A login starts a new session even for the user already stored.
  ++session_;
  if (record_->UserID == user_id) return {};
  record_->UserID = user_id;
  return stamp_and_save();
}

base::Status Service::SetLogLevel(std::string_view level) {
  std::unique_lock write(lock_);
  if (record_->LogLevel == level) return {};
  record_->LogLevel = std::string(level);
  return stamp_and_save();
}

base::Status Service::SetAdaxConfiguration(const cloud::ConfigurationResponse& configuration) {
  std::unique_lock write(lock_);
  if (record_->AdaxConfiguration == configuration) return {};
  record_->AdaxConfiguration = configuration;
  return stamp_and_save();
}

base::Status Service::SetAdaxState(const cloud::StateResponse& state) {
  std::unique_lock write(lock_);
  if (record_->AdaxState == state) return {};
  record_->AdaxState = state;
  return stamp_and_save();
}

// Read this before starting cloud work and pass it to SetAdaxStateIn or SetAdaxConfigurationIn
// afterwards; a login or logout in between then shows as a different number.
std::uint64_t Service::Session() const {
  std::shared_lock read(lock_);
  return session_;
}

base::Result<bool> Service::SetAdaxStateIn(std::uint64_t session, const cloud::StateResponse& state) {
  std::unique_lock write(lock_);
  if (session != session_) return false;
  if (record_->AdaxState == state) return true;
  record_->AdaxState = state;
  if (auto saved = stamp_and_save(); !saved) return saved.error();
  return true;
}

base::Result<bool> Service::SetAdaxConfigurationIn(std::uint64_t session,
                                                  const cloud::ConfigurationResponse& configuration) {
  std::unique_lock write(lock_);
  if (session != session_) return false;
  if (record_->AdaxConfiguration == configuration) return true;
  record_->AdaxConfiguration = configuration;
  if (auto saved = stamp_and_save(); !saved) return saved.error();
  return true;
}

void Service::Logout() {
  std::unique_lock write(lock_);
  ++session_;
  const std::string poll_time = std::to_string(kMinPollTimeMin);
  const bool logged_out = record_->UserID == -1 && record_->AdaxConfiguration == cloud::ConfigurationResponse{} &&
                          record_->AdaxState == cloud::StateResponse{} && record_->PollTimeMin == poll_time;
  if (logged_out) return;
  record_->UserID = -1;
  record_->AdaxConfiguration = {};
  record_->AdaxState = {};
  record_->PollTimeMin = poll_time;
  if (auto saved = stamp_and_save(); !saved) {
    base::logging::Error("could not save configuration", {{"error", saved.error()}});
  }
}

// Called with the write lock held, after a field took a new value: a value
// equal to the one held never reaches this, so "configured_at" is the time of
// the last real change and the flash is written only for one.
base::Status Service::stamp_and_save() {
  record_->ConfiguredAt = config::NowRFC3339();
  return storage_->Save();
}

std::vector<std::string> Service::LoadWarnings() const {
  std::vector<std::string> out = storage_->Warnings();
  std::shared_lock read(lock_);
  const std::string& poll_time = record_->PollTimeMin;
  if (auto minutes = cloud::ParseMinutes(poll_time); !minutes) {
    out.push_back(fmt::format("poll_time_min {} is not a whole number of minutes; {} is used instead",
                              base::logging::Quote(poll_time), cloud::StatePoller::kFallbackMinutes));
  } else if (*minutes < kMinPollTimeMin || *minutes > kMaxPollTimeMin) {
    out.push_back(fmt::format("poll_time_min {} is outside {}..{}; {} is used instead", base::logging::Quote(poll_time),
                              kMinPollTimeMin, kMaxPollTimeMin,
                              *minutes < kMinPollTimeMin ? kMinPollTimeMin : kMaxPollTimeMin));
  }
  if (!base::logging::ParseLevel(record_->LogLevel)) {
    out.push_back(fmt::format(
        "log_level {} is not a log level (panic, fatal, error, warn, warning, info, debug, trace); debug is used "
        "instead",
        base::logging::Quote(record_->LogLevel)));
  }
  const std::string& format = record_->LogFormat;
  if (format != "json" && format != "text" && !format.empty()) {
    out.push_back(fmt::format("log_format {} is neither \"json\" nor \"text\"; text is used instead",
                              base::logging::Quote(format)));
  }
  return out;
}

// Use this when several fields must agree: separate getter calls release the lock in between, and
// a setter may run there.
Config Service::Snapshot() const {
  std::shared_lock read(lock_);
  return *record_;
}

base::Result<nlohmann::ordered_json> Service::JsonWithoutPassword() const {
  std::shared_lock read(lock_);
  auto j = record_->ToJson();
  if (!j) return j;
  j->erase(std::string(config::kPasswordKey));
  return j;
}

base::Result<std::unique_ptr<Service>> NewConfigService(std::string_view workdir) {
  auto record = std::make_unique<Config>(config::NewDefault(workdir));
  auto storage = config::NewStorage(*record, workdir);
  auto service = std::make_unique<Service>(std::move(record), std::move(storage));
  if (auto loaded = service->Load(); !loaded) return loaded.error();
  return service;
}

}  // namespace adapter
