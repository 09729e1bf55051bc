#pragma once
// A real mosquitto broker for tests and the demo, listening on a free port of
// 127.0.0.1 with anonymous access and no persistence. It can be stopped and
// restarted on the same port to exercise reconnection.
//
//   sim::Broker broker;                 // started and accepting connections
//   transport(broker.Uri(), ...);       // "tcp://127.0.0.1:<port>"
//   broker.Stop(); broker.Restart();

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sim {

class Broker {
 public:
  // Picks a free loopback port, starts the broker and waits until it accepts
  // connections. Throws std::runtime_error when the broker cannot be started
  // (tests cannot go on without it).
  explicit Broker(std::chrono::milliseconds start_timeout = std::chrono::seconds(10));
  ~Broker();  // stops and reaps the broker process, removes its files

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Stops the broker (SIGTERM, then SIGKILL after a grace period) and reaps it.
  // Does nothing when it is not running.
  void Stop();

  // Starts the broker again on the same port and waits until it accepts
  // connections. Throws std::runtime_error when it does not come up.
  void Restart();

  bool Running() const { return pid_ > 0; }
  std::uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string Uri() const;  // "tcp://127.0.0.1:<port>"

  // The broker's own log (stdout and stderr), for diagnosing a failed test.
  std::filesystem::path LogPath() const { return dir_ / "mosquitto.log"; }

 private:
  void Launch();
  bool WaitAccepting(std::chrono::milliseconds timeout);

  std::chrono::milliseconds start_timeout_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on at the moment of the call.
std::uint16_t FreeLoopbackPort();

// A TCP socket listening on a free port of 127.0.0.1 (close-on-exec); `port`
// receives the port. Throws std::runtime_error naming `who` when it cannot.
int ListenOnLoopback(std::uint16_t& port, const char* who);
// The same at `port` (0: a free one; `port` then receives it), with
// SO_REUSEADDR so that a port a stopped broker left can be taken at once;
// `receive_buffer` (bytes, 0: the system's) is the size of every connection
// it accepts.
int ListenOnLoopbackPort(std::uint16_t& port, const char* who, int receive_buffer = 0);

}  // namespace sim
