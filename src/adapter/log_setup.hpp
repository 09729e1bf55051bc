#pragma once
// Turns the configured log settings into the process-wide logger.

#include <string_view>

namespace adapter {

// Format "json" (exactly) selects the JSON form, anything else the text form.
// The level is parsed by name; a name the parser does not know gives debug.
// A non-empty file sends all output to a size-rotating log file (5 MiB, two
// rotated files kept); an empty one leaves it on standard error, where each
// entry begins with its syslog priority when systemd's journal reads that
// stream (JOURNAL_STREAM names it). At trace
// level every entry also names its caller. Never fails.
void SetupLog(std::string_view file, std::string_view level, std::string_view format);

}  // namespace adapter
