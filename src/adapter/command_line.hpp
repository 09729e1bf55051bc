#pragma once
// The adapter's command line:
//
//   adax [-c DIR] [--check]
//   adax --version | --help
//
// Options are read the usual way: "-c DIR", "-c=DIR", "--c DIR" and
// "--c=DIR" all work; the value of "-c DIR" is the next argument whatever it
// looks like. "-h", "-help" and "--help" ask for the help text, "--version"
// (or "-version") for the version, "--check" (or "-check") for a check of
// the work directory instead of a start. "--" ends the options. Any other
// option, and any word that is not an option's value, is an error that names
// it (exit status 2).

#include <string>
#include <string_view>
#include <vector>

namespace adapter {

struct CommandLine {
  enum class Outcome {
    kRun,      // go on with `work_dir`
    kCheck,    // check `work_dir` as a start would load it, then stop
    kHelp,     // print the help text and stop with success
    kVersion,  // print the version and stop with success
    kError,    // print `error` and the usage text to standard error, exit status 2
  };
  Outcome outcome = Outcome::kRun;
  std::string work_dir;  // as given; empty when not given or given empty
  std::string error;     // e.g. "unknown option: -x"
};

// `args` are the arguments after the program name. The first error found is
// the outcome; otherwise help comes before version, version before check.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage lines, ending in a line break.
std::string Usage(std::string_view program);

// The help text: what the adapter is, the usage, the options with the
// default work directory, the files it reads and writes, the environment
// overrides and the exit statuses. Ends in a line break.
std::string Help(std::string_view program, std::string_view version);

// The work directory to use: `given`, or "./" when it is empty.
std::string WorkDirOrDefault(std::string_view given);

}  // namespace adapter
