/*
 * Reads the adapter's arguments and makes its usage and help texts. ParseCommandLine walks the
 * arguments once and stops at the first mistake, so a bad option wins even over an earlier --help.
 * The flags it meets are only noted, and the outcome is chosen after the loop. The work directory
 * is kept as given; WorkDirOrDefault supplies the default for an empty one.
 */
#include "adapter/command_line.hpp"

#include <fmt/format.h>

#include "adapter/exit_status.hpp"
#include "framework/hub_info.hpp"

namespace adapter {

namespace {

constexpr std::string_view kDefaultWorkDir = "./";

}  // namespace

// Expects the arguments without the program name, as the first element is already read as an
// option. One or two dashes mean the same, so -help and --help both work.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  // Fills in the error and returns a copy of out, so each mistake can leave the parser in a single
  // return statement.
  auto fail = [&out](std::string error) {
    out.outcome = CommandLine::Outcome::kError;
    out.error = std::move(error);
    return out;
  };
  bool check = false;
  bool help = false;
  bool version = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is refused here too, being shorter than two characters. After "--" whatever
    // follows ends up here, since the program takes no positional arguments.
    if (options_ended || arg.size() < 2 || arg[0] != '-') return fail("unexpected argument: " + std::string(arg));
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        options_ended = true;
        continue;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---check" and "-=x", where no option name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad option syntax: " + std::string(arg));
    std::string_view value;
    bool has_value = false;
    // Splits at the first equals sign, so "-c=/a=b" gives the name "c" and the value "/a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // The option as typed but without its value: "--check=1" is reported as "--check".
    const std::string shown = std::string(arg.substr(0, dashes)) + std::string(name);
    if (name == "c") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("option " + shown + " needs a directory");
        // Takes the next argument whatever it looks like, so "-c --check" names a directory called
        // "--check". The increment keeps the loop from reading it again as an option. When -c is
        // repeated, the last one counts.
        value = args[++i];
      }
      out.work_dir = std::string(value);
      continue;
    }
    const bool flag = name == "h" || name == "help" || name == "version" || name == "check";
    if (!flag) return fail("unknown option: " + shown);
    if (has_value) return fail("option " + shown + " takes no value");
    if (name == "check") {
      check = true;
    } else if (name == "version") {
      version = true;
    } else {
      help = true;
    }
  }
  // Help goes before version and version before check, whatever their order: "--check --version"
  // gives kVersion.
  if (help) {
    out.outcome = CommandLine::Outcome::kHelp;
  } else if (version) {
    out.outcome = CommandLine::Outcome::kVersion;
  } else if (check) {
    out.outcome = CommandLine::Outcome::kCheck;
  }
  return out;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage: {0} [-c DIR] [--check]\n"
      "       {0} --version | --help\n",
      program);
}

// The default directory, hub information path and exit codes come from the constants the program
// uses, so the text follows them when they change. The path is padded to 30 columns to line up the
// descriptions; a longer one pushes its own description to the right.
std::string Help(std::string_view program, std::string_view version) {
  return fmt::format(
      "adax {1}: connects electric heaters managed through the Adax cloud to the hub's message bus.\n"
      "\n"
      "{2}"
      "\n"
      "Options:\n"
      "  -c DIR      the work directory (default \"{3}\")\n"
      "  --check     load what a start would load, print the settings the adapter would use\n"
      "              and every problem found, and exit; creates, locks and changes nothing\n"
      "  --version   print the version and exit\n"
      "  -h, --help  print this text and exit\n"
      "\n"
      "Files (DIR is the work directory):\n"
      "  DIR/defaults/config.json        installed settings: broker, log, poll interval (read)\n"
      "  DIR/data/config.json            the adapter's configuration, written at every change\n"
      "  DIR/data/config.json.bak        the previous data file, read when that one cannot be\n"
      "  DIR/data/config.json.rejected-N  a data file refused for a value of the wrong type (the newest 3)\n"
      "  DIR/defaults/app-manifest.json  the app manifest (read)\n"
      "  DIR/data/adax.lock              the running adapter's process ID\n"
      "  {4:<30}  the hub information (read)\n"
      "  the file named by \"log_file\"    the log, rotated at 5 MiB (standard error when empty)\n"
      "\n"
      "Environment:\n"
      "  ADAX_HUB_INFO_PATH        the hub information file instead of the path above\n"
      "  ADAX_PARTNER_API_URL      the partner proxy base URL, whatever the hub's environment\n"
      "  ADAX_HEATER_API_URL       the heater maker's API base URL\n"
      "  ADAX_INTERNET_CHECK_HOST  the host name the internet check resolves\n"
      "\n"
      "Exit status:\n"
      "  {5:<3} stopped by SIGTERM or SIGINT; --version, --help; --check found nothing that stops a start\n"
      "  {6:<3} something it needs is away and may come back: the broker, the hub token (cloud bridge),\n"
      "      the hub information, the work directory held by another adax; an unexpected failure\n"
      "  {7:<3} the command line is wrong\n"
      "  {8:<3} a configuration that can never work: no configuration file, a file that cannot be\n"
      "      parsed (and nothing to fall back on), a value of the wrong type with no sound backup\n"
      "      to run on, a broker URI that cannot be used\n",
      program, version, Usage(program), kDefaultWorkDir, hub::kDefaultInfoPath, kExitOk, kExitUnavailable,
      kExitUsage, kExitConfig);
}

// Covers both an absent -c and an empty value such as "-c=".
std::string WorkDirOrDefault(std::string_view given) {
  return given.empty() ? std::string(kDefaultWorkDir) : std::string(given);
}

}  // namespace adapter
