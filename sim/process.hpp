#pragma once
// A child process for end-to-end tests and the demo: started from an argument
// list (no shell) with extra environment variables, its standard output and
// error captured in files, and stopped with SIGTERM then SIGKILL.
//   sim::Process adax({ADAX_BINARY, "-c", dir}, {{"ADAX_HUB_INFO_PATH", path}}, logdir);
//   adax.WaitForOutput("the adapter needs to be configured", 10s);
//   int status = adax.Wait(5s).value();

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Whether the programs started here run behind an emulator (a cross-built
// suite under qemu-arm): the emulator then adds threads of its own to each
// process (qemu's user mode: one, for its RCU work).
bool RunsUnderEmulator();

class Process {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  // Output goes to `output_dir`/stdout.txt and stderr.txt.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::filesystem::path output_dir);
  ~Process();  // stops the process if it still runs

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();

  // Waits at most `timeout` for the process to end; its exit status (128 +
  // signal number when a signal ended it), or nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error (where the adapter logs) holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  bool reap(bool block);

  std::filesystem::path output_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace sim
