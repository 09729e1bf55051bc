#pragma once
// A TCP relay on a free loopback port in front of another loopback port, that
// a test can close and open again. Closed, it drops every relayed connection
// and refuses new ones (accepted and closed at once); open, it relays each
// connection to the target. A client behind the gate loses its broker while
// the test's own clients, connected to the broker directly, stay.
//
//   sim::TcpGate gate(broker.Port());
//   transport(gate.Uri(), ...);
//   gate.Close();   // the transport's connection is gone
//   gate.Open();    // it can reconnect

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace sim {

class TcpGate {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit TcpGate(std::uint16_t target_port);
  ~TcpGate();

  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  std::string Uri() const;  // "tcp://127.0.0.1:<port>"
  std::uint16_t Port() const { return port_; }

  // Returns once every relayed connection is closed; new ones are refused
  // until Open.
  void Close();
  void Open();

 private:
  void serve(std::stop_token stop);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;

  std::mutex mu_;  // guards open_, close_requests_ and closes_done_
  std::condition_variable cv_;
  bool open_ = true;
  std::uint64_t close_requests_ = 0;  // Close calls made
  std::uint64_t closes_done_ = 0;     // Close calls the relay has carried out

  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace sim
