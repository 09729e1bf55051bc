/*
 * Starts, watches and ends a mosquitto child process, and hands out loopback ports and listening
 * sockets. The constructor makes a temporary directory, then for each attempt picks a port, writes
 * the configuration, calls Launch and polls in WaitAccepting; Restart repeats the last two steps
 * with the same file and so the same port. pid_ ties the methods together: it is positive only
 * while there is a child still to be reaped, and Stop relies on that to do nothing otherwise.
 */
#include "sim/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sim {
namespace {

// An absolute path is needed: posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "adax-broker-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error(std::string("broker: cannot create a temporary directory: ") + std::strerror(errno));
  }
  return std::filesystem::path(buf.data());
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("broker: socket: ") + std::strerror(errno));
  // Port 0 lets the kernel choose a free port at bind; getsockname then reads back which one.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so it is saved for the message.
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("broker: cannot find a free port: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ListenOnLoopback(std::uint16_t& port, const char* who) {
  port = 0;
  return ListenOnLoopbackPort(port, who);
}

// `port` is written only on success, and the returned descriptor belongs to the caller. The
// options come before bind because SO_REUSEADDR has no effect on a bind already made.
int ListenOnLoopbackPort(std::uint16_t& port, const char* who, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections take the listener's size.
  if (fd >= 0 && receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Broker::Broker(std::chrono::milliseconds start_timeout) : start_timeout_(start_timeout) {
  dir_ = make_temp_dir();
  // A port that is free now may be taken by someone else before the broker
  // binds it: try a few ports before giving up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ofstream conf(dir_ / "mosquitto.conf", std::ios::trunc);
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         // Without it a forwarded message can wait behind the broker's
         // previous small write (a PUBACK) for the peer's delayed ACK, some
         // 40 ms on every request and reply.
         << "set_tcp_nodelay true\n"
         << "log_dest stderr\n";
    // Closing flushes the file before the child reads it.
    conf.close();
    Launch();
    if (WaitAccepting(start_timeout_)) return;
    Stop();
  }
  // No destructor runs for an object whose constructor throws, so the directory is removed here.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  throw std::runtime_error("broker: mosquitto did not start");
}

Broker::~Broker() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Broker::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void Broker::Launch() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = LogPath().string();
  // The actions run in the order added: stdout must be the log before stderr is made a copy of it.
  // O_APPEND keeps the output of earlier launches when the broker is restarted.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::string conf = (dir_ / "mosquitto.conf").string();
  std::vector<char*> argv{const_cast<char*>(kMosquitto), const_cast<char*>("-c"), conf.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kMosquitto, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno; pid_ is left unchanged on
  // failure.
  if (rc != 0) throw std::runtime_error(std::string("broker: cannot start mosquitto: ") + std::strerror(rc));
  pid_ = pid;
}

bool Broker::WaitAccepting(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child is checked before the port: once it has ended, a connection that succeeds would
    // reach some other process. waitpid has reaped it here, so pid_ is cleared to keep Stop from
    // signalling a number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The broker ended on its own (for example the port was taken).
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Broker::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the child still runs; after 5 s SIGKILL follows, and the blocking
  // waitpid then collects it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void Broker::Restart() {
  Stop();
  // The old listening socket may take a moment to be released.
  auto deadline = std::chrono::steady_clock::now() + start_timeout_;
  // The deadline limits when a new attempt may begin, not when it ends: with 10 s, an attempt
  // begun at 9 s may itself wait another 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    Launch();
    if (WaitAccepting(start_timeout_)) return;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("broker: mosquitto did not restart on port " + std::to_string(port_));
}

}  // namespace sim
