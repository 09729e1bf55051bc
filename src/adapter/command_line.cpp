/*
 * Reads the arguments once from left to right; help or an error ends the reading at once, and
 * otherwise the work directory found is returned as given. WorkDirOrDefault fills in an empty
 * directory as a separate step.
 */
#include "adapter/command_line.hpp"

namespace adapter {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  auto fail = [&out](std::string error) {
    out.outcome = CommandLine::Outcome::kError;
    out.error = std::move(error);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is not an option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool has_value = false;
    // Only the first equals sign splits: "-c=a=b" gives "a=b", and "-c=" gives an empty value
    // without taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        out.outcome = CommandLine::Outcome::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -c");
      // Moving i past the value keeps it from being read as an option, so "-c -h" names the
      // directory "-h".
      value = args[++i];
    }
    // A repeated -c overwrites the earlier one.
    out.work_dir = std::string(value);
  }
  return out;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n  -c string\n    \tWork dir\n";
}

std::string WorkDirOrDefault(std::string_view given) { return given.empty() ? "./" : std::string(given); }

}  // namespace adapter
