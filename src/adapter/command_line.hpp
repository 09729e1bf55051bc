#pragma once
// The adapter's command line: one option, -c, the work directory.
//
// Options are read the usual way: "-c DIR", "-c=DIR", "--c DIR" and
// "--c=DIR" all work; the value of "-c DIR" is the next argument whatever it
// looks like. Reading stops at the first argument that is not an option or
// after "--". "-h", "-help" and "--help" ask for the usage text.

#include <string>
#include <string_view>
#include <vector>

namespace adapter {

struct CommandLine {
  enum class Outcome {
    kRun,    // go on with `work_dir`
    kHelp,   // print the usage text and stop with success
    kError,  // print `error` and the usage text to standard error, exit status 2
  };
  Outcome outcome = Outcome::kRun;
  std::string work_dir;  // as given; empty when not given or given empty
  std::string error;     // e.g. "flag provided but not defined: -x"
};

// `args` are the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text, ending in a line break.
std::string Usage(std::string_view program);

// The work directory to use: `given`, or "./" when it is empty.
std::string WorkDirOrDefault(std::string_view given);

}  // namespace adapter
