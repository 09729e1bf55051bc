#pragma once
// The adapter's exit statuses, the contract with the service manager (the
// unit restarts on 1 and lists 78 in RestartPreventExitStatus=) and with the
// operator (README, --help).

namespace adapter {

// Stopped by SIGTERM or SIGINT; --version, --help, or a --check that found
// nothing that stops a start.
inline constexpr int kExitOk = 0;
// Something the adapter needs is away and may come back: the broker, the
// hub's cloud bridge (no hub token), the hub information file, the work
// directory held by another adapter. Worth a restart.
inline constexpr int kExitUnavailable = 1;
// The command line is wrong (an unknown option, a stray word, -c without its
// directory).
inline constexpr int kExitUsage = 2;
// A configuration that can never work until someone changes it: no
// configuration file, a file that cannot be parsed (and nothing to fall back
// on), a value of the wrong type with no sound backup to run on, a broker URI
// that cannot be used.
// (EX_CONFIG of sysexits.h.)
inline constexpr int kExitConfig = 78;

}  // namespace adapter
