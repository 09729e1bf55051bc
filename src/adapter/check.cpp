/*
 * Rehearses a start and prints what it finds. RunCheck silences the log, loads the configuration,
 * prints the settings in effect, then tries the broker URI, the log file, the manifest and the hub
 * information. Findings collect in two lists that are printed at the end: errors set the exit
 * status, warnings do not. The hub information is tried even when the configuration failed, so one
 * run shows both problems.
 */
#include "adapter/check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "adapter/config_service.hpp"
#include "adapter/exit_status.hpp"
#include "base/logger.hpp"
#include "base/path_text.hpp"
#include "bus/broker_uri.hpp"
#include "cloud/minutes.hpp"
#include "cloud/poller.hpp"
#include "cloud/reports.hpp"
#include "framework/hub_info.hpp"
#include "framework/manifest.hpp"

namespace adapter {

namespace {

// Takes every entry and keeps none.
class DiscardSink : public base::logging::Sink {
 public:
  // Reports success, so the logger sees no failed write.
  base::Status Write(std::string_view) override { return {}; }
};

// Puts the sink back when the check ends.
class QuietLog {
 public:
  // SetSink hands back the sink it replaces, which is kept here for the destructor to restore.
  QuietLog() : replaced_(base::logging::SetSink(std::make_shared<DiscardSink>())) {}
  ~QuietLog() { base::logging::SetSink(replaced_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  std::shared_ptr<base::logging::Sink> replaced_;
};

// Whether the log file could be written, without creating it: the file
// itself when it exists, else the nearest directory above it that exists.
std::string log_file_problem(const std::string& file) {
  // Returns an empty string when no problem is found. An existing file needs only write
  // permission; its directory is not looked at.
  if (::access(file.c_str(), F_OK) == 0) {
    if (::access(file.c_str(), W_OK) == 0) return {};
    return fmt::format("log file {} cannot be written ({}); the log would go to standard error", file,
                       std::strerror(errno));
  }
  // Climbs until something exists: for /var/log/adax/a.log with only /var/log present, the probe
  // is /var/log. An empty parent stands for the current directory.
  std::string dir = base::ParentPath(file);
  while (!dir.empty() && ::access(dir.c_str(), F_OK) != 0 && dir != "/") dir = base::ParentPath(dir);
  const std::string probe = dir.empty() ? "." : dir;
  struct stat st {};
  // Tested before the permissions, because an executable regular file would pass the W_OK | X_OK
  // test below.
  if (::stat(probe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fmt::format("log file {} cannot be made: {} is not a directory; the log would go to standard error", file,
                       probe);
  }
  // Making an entry in a directory takes both write and search permission.
  if (::access(probe.c_str(), W_OK | X_OK) == 0) return {};
  return fmt::format("log file {} cannot be made in {} ({}); the log would go to standard error", file, probe,
                     std::strerror(errno));
}

}  // namespace

int RunCheck(std::string_view workdir, std::FILE* out) {
  // Must come before the first load, or the loads' own log entries would mix with the report.
  QuietLog quiet;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  int status = kExitOk;
  auto print = [out](const std::string& line) { std::fputs((line + "\n").c_str(), out); };

  print(fmt::format("work directory: {}", workdir));
  auto service = NewConfigService(workdir);
  if (!service) {
    errors.push_back(service.error().text());
    status = kExitConfig;
  } else {
    const Service& config = **service;
    const std::string uri = config.GetMQTTServerURI();
    // The printed URI is redacted, and of the password only its presence is shown; the check
    // further down gets the full URI.
    print(fmt::format("broker URI: {}", bus::RedactedURI(uri)));
    print(fmt::format("broker user: {}{}", config.GetMQTTUsername().empty() ? "(none)" : config.GetMQTTUsername(),
                      config.GetMQTTPassword().empty() ? "" : ", with a password"));
    print(fmt::format("client id: {}_ and five hexadecimal digits, new at every start",
                      config.GetMQTTClientIDPrefix()));
    const std::string level_name = config.GetLogLevel();
    const auto level = base::logging::ParseLevel(level_name).value_or(base::logging::Level::kDebug);
    const std::string file = config.GetLogFile();
    print(fmt::format("log: {}, level {}, format {}", file.empty() ? "standard error" : "file " + file,
                      base::logging::LevelName(level), config.GetLogFormat() == "json" ? "json" : "text"));
    auto minutes = cloud::ParseMinutes(config.GetPollTimeMin());
    std::int32_t interval = minutes ? *minutes : cloud::StatePoller::kFallbackMinutes;
    // Applied to the fallback as well as to a parsed value: one below kMinPollTimeMin prints as
    // that minimum, one above kMaxPollTimeMin as that maximum.
    interval = std::min(std::max(interval, kMinPollTimeMin), kMaxPollTimeMin);
    print(fmt::format("poll interval: {} minutes", interval));
    const std::int32_t user = config.GetUserID();
    print(user >= 1 ? fmt::format("user stored: yes (user {}); polling starts at once", user)
                    : std::string("user stored: no; the adapter waits for a login"));

    warnings = config.LoadWarnings();
    if (auto st = bus::CheckBrokerURI(uri); !st) {
      errors.push_back(st.error().text());
      status = kExitConfig;
    }
    if (!file.empty()) {
      if (auto problem = log_file_problem(file); !problem.empty()) warnings.push_back(std::move(problem));
    }
    std::vector<std::string> manifest_warnings;
    auto manifest = manifest::NewLoader(workdir).Load(&manifest_warnings);
    warnings.insert(warnings.end(), manifest_warnings.begin(), manifest_warnings.end());
    if (!manifest) {
      // A warning only, so a missing or broken manifest leaves the exit status as it is.
      warnings.push_back(manifest.error().text() + " (the start goes on; the hub's manifest requests fail)");
    }
  }

  auto info = hub::LoadInfo();
  if (info) {
    print(fmt::format("hub information: {} (environment {})", hub::DefaultInfoPath(),
                      info->Environment.empty() ? "empty, as prod" : base::logging::Quote(info->Environment)));
  } else {
    errors.push_back(info.error().text());
    // A configuration error keeps its status: with both problems present the result is
    // kExitConfig, though both errors are printed.
    if (status == kExitOk) status = kExitUnavailable;
  }

  if (errors.empty() && warnings.empty()) print("problems: none");
  for (const auto& e : errors) print("error: " + e);
  for (const auto& w : warnings) print("warning: " + w);
  print(status == kExitOk ? std::string("a start would go on")
                          : fmt::format("a start would end with exit status {}", status));
  std::fflush(out);
  return status;
}

}  // namespace adapter
