// The adapter's entry: start-up (command line, signal thread, the work
// directory's lock, configuration, logger, memory figures, banner), then the
// run sequence until SIGTERM or SIGINT stops it. --version, --help and
// --check answer and end before any of that. Exit statuses: exit_status.hpp.

#include <cstdio>
#include <malloc.h>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "adapter/check.hpp"
#include "adapter/command_line.hpp"
#include "adapter/config_service.hpp"
#include "adapter/exit_status.hpp"
#include "adapter/log_setup.hpp"
#include "adapter/mem_stats.hpp"
#include "adapter/run_sequence.hpp"
#include "adapter/service_notifier.hpp"
#include "adapter/stop_signals.hpp"
#include "adapter/work_dir_lock.hpp"
#include "cloud/reports.hpp"
#include "base/logger.hpp"
#include "bus/broker_uri.hpp"

namespace {

constexpr std::string_view kBuildVersion = ADAX_BUILD_VERSION;

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: glibc would give a thread that finds
  // the arena busy one of its own, each keeping free pages of its own, while
  // the adapter allocates little and its threads seldom at the same moment.
  // Before any thread exists.
  mallopt(M_ARENA_MAX, 1);

  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread takes these signals.
  if (auto st = adapter::BlockSignals(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return adapter::kExitUnavailable;
  }
  adapter::InstallCrashPath();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : cloud::kAdapterName;
  adapter::CommandLine command_line = adapter::ParseCommandLine(args);
  switch (command_line.outcome) {
    case adapter::CommandLine::Outcome::kHelp:
      std::fputs(adapter::Help(program, kBuildVersion).c_str(), stdout);
      return adapter::kExitOk;
    case adapter::CommandLine::Outcome::kVersion:
      std::fputs(fmt::format("{} {}\n", cloud::kAdapterName, kBuildVersion).c_str(), stdout);
      return adapter::kExitOk;
    case adapter::CommandLine::Outcome::kError:
      std::fprintf(stderr, "%s: %s\n%s", program.c_str(), command_line.error.c_str(),
                   adapter::Usage(program).c_str());
      return adapter::kExitUsage;
    case adapter::CommandLine::Outcome::kCheck:
      return adapter::RunCheck(adapter::WorkDirOrDefault(command_line.work_dir), stdout);
    case adapter::CommandLine::Outcome::kRun:
      break;
  }
  if (!command_line.work_dir.empty()) {
    std::fputs(fmt::format("Work dir  {}\n", command_line.work_dir).c_str(), stdout);
    std::fflush(stdout);
  }
  std::string workdir = adapter::WorkDirOrDefault(command_line.work_dir);

  {
    // A stop is taken from here on, also while the configuration loads.
    std::stop_source stop;
    // What systemd hears (nothing without NOTIFY_SOCKET); its watchdog
    // rounds are a chore of the signal thread.
    adapter::ServiceNotifier notifier(adapter::ServiceNotifier::FromEnvironment());
    adapter::StopSignals signals(
        stop, {{adapter::kMemStatsPeriod, adapter::LogMemFigures}, notifier.WatchdogChore()});

    // Before anything reads or writes the work directory's files.
    auto lock = adapter::LockWorkDir(workdir);
    if (!lock) base::logging::Fatal("<main> " + lock.error().text());

    auto service = adapter::NewConfigService(workdir);
    if (!service) {
      base::logging::FatalExit(adapter::kExitConfig, "<main> loading adapter configuration", {{"error", service.error()}});
    }
    adapter::Service& config = **service;

    adapter::SetupLog(config.GetLogFile(), config.GetLogLevel(), config.GetLogFormat());

    // Who and where, first: the version, the work directory, the broker
    // (never its password), the log settings.
    base::logging::Info("--------------Starting adax----------------", {{"version", kBuildVersion}});
    base::logging::Info(fmt::format("<main> build version: {}", kBuildVersion));
    base::logging::Info("<main> work directory : " + config.GetWorkDir());
    const std::string broker_uri = config.GetMQTTServerURI();
    base::logging::Info("<main> broker URI: " + bus::RedactedURI(broker_uri));
    base::logging::Info("<main> log settings", {{"file", config.GetLogFile().empty() ? "standard error" : config.GetLogFile()},
                                          {"level", config.GetLogLevel()},
                                          {"format", config.GetLogFormat()}});
    for (const auto& warning : lock->warnings) base::logging::Warn(warning);
    for (const auto& warning : config.LoadWarnings()) base::logging::Warn("<main> " + warning);
    if (auto usable = bus::CheckBrokerURI(broker_uri); !usable) {
      base::logging::FatalExit(adapter::kExitConfig, "<main> unusable broker URI", {{"error", usable.error()}});
    }

    if (stop.stop_requested()) {
      base::logging::Info("<main> stopped during the start-up");
    } else {
      adapter::Run(config, {}, stop.get_token(), &notifier);
    }
  }  // the signal thread is joined here, the lock released
  base::logging::Info("<main> adax stopped");
  // Closes the log file; nothing logs any more.
  base::logging::SetSink(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
