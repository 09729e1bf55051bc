#pragma once
// `adax --check -c DIR`: loads what a start would load (the configuration's
// defaults, data file and backup, the app manifest, the hub information),
// prints the settings the adapter would use and every problem found, and
// returns the exit status a start would come to over them: kExitOk when a
// start could go on, kExitConfig for a configuration that can never work,
// kExitUnavailable when the hub information cannot be read. It creates,
// locks and changes nothing; what the loads would log is kept off the
// output (each problem is in the list).

#include <cstdio>
#include <string_view>

namespace adapter {

int RunCheck(std::string_view workdir, std::FILE* out);

}  // namespace adapter
