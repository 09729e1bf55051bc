#pragma once
// A listener on a free loopback port that meets every connection the same
// fixed way, whatever the client sends: a peer that does not speak the
// client's protocol, or one that never says a word. The outcome a client
// sees is fixed by the listener's answer, not by how fast either side runs.
//
//   sim::RawListener silent(sim::RawListener::Answer::kNothing);
//   client("https://127.0.0.1:" + std::to_string(silent.Port()));  // times out

#include <cstdint>
#include <stop_token>
#include <thread>

namespace sim {

class RawListener {
 public:
  enum class Answer {
    // Accepts and keeps the connection open without a byte until destroyed.
    kNothing,
    // Accepts and closes at once.
    kClose,
    // Waits for the client's first bytes, answers them with a plain-text
    // HTTP error and closes.
    kPlainText,
  };

  // Listens at once; throws std::runtime_error when it cannot.
  explicit RawListener(Answer answer);
  ~RawListener();

  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  void serve(std::stop_token stop);

  const Answer answer_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace sim
