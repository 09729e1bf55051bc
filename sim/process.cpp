/*
 * Starts a child program with posix_spawn, sends its output to two files and collects its exit
 * status. The constructor prepares arguments, environment and files, then leaves the child's ID in
 * pid_. Running, Wait and Stop go through reap, the one place that calls waitpid and fills
 * status_. Once status_ is set, the ID is no longer signalled or waited for, since the system may
 * give it to another process. The output readers open the files afresh on each call, whether or
 * not the child still runs.
 */
#include "sim/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sim {

namespace {

// A cross-built test suite runs its programs under an emulator: the build
// names it (its words separated by blanks) and every program started here is
// put behind it.
std::vector<std::string> with_emulator(std::vector<std::string> argv) {
#ifdef ADAX_EMULATOR
  std::vector<std::string> out;
  std::string words = ADAX_EMULATOR;
  std::size_t start = 0;
  // Repeated blanks give no empty words: in "a  b" the second blank is found at start itself (end
  // == start == 2) and skipped, leaving "a" and "b".
  while (start < words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    if (end > start) out.push_back(words.substr(start, end - start));
    start = end + 1;
  }
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
#else
  return argv;
#endif
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

bool RunsUnderEmulator() {
#ifdef ADAX_EMULATOR
  return true;
#else
  return false;
#endif
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::filesystem::path output_dir)
    : output_dir_(std::move(output_dir)) {
  if (argv.empty()) throw std::runtime_error("process: no program given");
  argv = with_emulator(std::move(argv));
  std::filesystem::create_directories(output_dir_);

  // The environment: ours, with the given variables replacing or added.
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Only the first '=' separates name from value: "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // envp and args point into env_strings and argv, so both lists must be complete first and stay
  // unchanged until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // The output files are emptied here, before the child exists: posix_spawn
  // may return before the child has run its file actions (an emulator turns
  // its vfork into a fork), and a reader must never see the last run's output.
  std::string out = (output_dir_ / "stdout.txt").string();
  std::string err = (output_dir_ / "stderr.txt").string();
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    throw std::runtime_error("process: cannot create the output files in " + output_dir_.string() + ": " +
                             std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so the child keeps its standard streams while the
  // originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, and it returns the error number itself instead of setting
  // errno.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  if (rc != 0) throw std::runtime_error("process: cannot start " + argv[0] + ": " + std::strerror(rc));
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0 && !status_) Stop(std::chrono::seconds(2));
}

// Returns true once the exit status is known. waitpid hands out a child's status only once, so it
// is cached in status_ for later calls.
bool Process::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A signal is folded into the exit code: SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Process::Running() { return !reap(false); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checked before the deadline, so a zero timeout still reports a child that has ended.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  // A child that has ended but is not yet reaped keeps its ID, so the signals below cannot reach a
  // stranger.
  if (reap(false)) return *status_;
  ::kill(pid_, SIGTERM);
  if (auto st = Wait(grace)) return *st;
  ::kill(pid_, SIGKILL);
  // Blocking is fine here: SIGKILL cannot be caught or ignored.
  reap(true);
  return *status_;
}

std::string Process::Stdout() const { return read_file(output_dir_ / "stdout.txt"); }
std::string Process::Stderr() const { return read_file(output_dir_ / "stderr.txt"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches the whole file each round, so text split over several writes is still found.
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace sim
