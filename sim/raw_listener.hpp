#pragma once
// A listener on a free loopback port (or a given one, a stopped broker's, so
// that the real broker can take its place later) that meets every connection
// the same fixed way, whatever the client sends: a peer that does not speak
// the client's protocol, one that never says a word, or an MQTT broker that
// lets the client connect and then stops answering or stops reading. The
// outcome a client sees is fixed by the listener's answer, not by how fast
// either side runs.
//
//   sim::RawListener silent(sim::RawListener::Answer::kNothing);
//   client("https://127.0.0.1:" + std::to_string(silent.Port()));  // times out
//
//   sim::RawListener broker(sim::RawListener::Answer::kMqtt);
//   broker.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", payload, 200);
//   broker.PingsAnswered();

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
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
    // Just enough of an MQTT broker for a client to connect and stay: it
    // accepts the CONNECT, grants every SUBSCRIBE, acknowledges QoS 1
    // publications, answers every PINGREQ, and sends what Publish gives it.
    kMqtt,
    // Accepts the CONNECT, then reads everything and answers nothing: a
    // broker that stops answering keep-alives.
    kMqttNoAnswers,
    // Accepts the CONNECT, then never reads that connection again (its
    // receive buffer small): a broker whose receive window fills.
    kMqttNoReading,
  };

  // Listens at once; throws std::runtime_error when it cannot.
  explicit RawListener(Answer answer, std::uint16_t port = 0);
  ~RawListener();  // closes the listener and every connection

  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Uri() const;  // "tcp://127.0.0.1:<port>"

  // CONNECT packets accepted so far (the MQTT answers).
  int Connects() const { return connects_.load(); }
  // PINGREQ packets answered so far (kMqtt).
  int PingsAnswered() const { return pings_answered_.load(); }
  // Sends `count` QoS 0 PUBLISH packets of `payload` on `topic` to every
  // connected MQTT client (kMqtt), behind what was sent before.
  void Publish(const std::string& topic, const std::string& payload, int count);

 private:
  struct Connection;
  void serve(std::stop_token stop);
  // One MQTT packet from a connection: answers it into `c`'s output.
  void answer_packet(Connection& c, unsigned char type, const std::string& body);

  const Answer answer_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<int> connects_{0};
  std::atomic<int> pings_answered_{0};
  std::mutex out_mu_;    // guards outgoing_
  std::string outgoing_;  // bytes Publish queued for every MQTT connection
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace sim
