#pragma once
// A fake hub cloud bridge: listens on the bridge's command topic and answers
// "cmd.clbridge.get_auth_token" requests on their "resp_to" topic with an
// "evt.clbridge.auth_token_report" whose value is the token and whose "corid"
// is the request's "uid". Modes make it misbehave the ways a real bridge
// might: stay silent, answer with another message type, answer with a value
// that is not a text, answer only from the Nth request on, or answer a
// request only once the next one has come.
//
//   sim::CloudBridge bridge(broker.Uri(), {.token = "tok-1"});
//   ... token loader runs ...
//   EXPECT_EQ(bridge.Requests().size(), 1u);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/message.hpp"

namespace bus {
class MqttTransport;
}

namespace sim {

enum class BridgeMode {
  kNormal,          // answers with the token
  kSilent,          // never answers
  kWrongType,       // answers with `wrong_type` as the message type
  kNonStringValue,  // answers the right type with an integer value
};

struct CloudBridgeOptions {
  BridgeMode mode = BridgeMode::kNormal;
  std::string token = "hub-token";
  // The first request that gets an answer (1 = every request). Earlier ones
  // are recorded and left unanswered.
  int answer_from = 1;
  // Each request is answered only when the next one arrives (the answer to
  // one attempt comes while the next attempt waits); the last request is
  // never answered.
  bool answer_on_next_request = false;
  std::string wrong_type = "evt.clbridge.error_report";
};

class CloudBridge {
 public:
  static constexpr char kTopic[] = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";

  // Connects to the broker and subscribes the bridge's topic. Throws
  // std::runtime_error when that fails (tests cannot go on without it).
  explicit CloudBridge(const std::string& uri, CloudBridgeOptions options = {});
  ~CloudBridge();  // stops the worker thread and disconnects

  CloudBridge(const CloudBridge&) = delete;
  CloudBridge& operator=(const CloudBridge&) = delete;

  // Replaces the options; applies to requests taken from now on.
  void SetOptions(CloudBridgeOptions options);

  // Every token request taken so far, in arrival order.
  std::vector<bus::QuibMessage> Requests() const;
  // When each of them arrived (the steady clock), in the same order.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes() const;
  // Waits until at least `n` requests arrived, at most `timeout`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The number of answers sent.
  std::size_t Answered() const;

 private:
  void serve(std::stop_token stop);
  void answer(const bus::QuibMessage& request, const CloudBridgeOptions& options);

  std::unique_ptr<bus::MqttTransport> transport_;
  std::shared_ptr<bus::MessageCh> inbox_;

  mutable std::mutex mu_;  // guards options_, requests_, request_times_, answered_
  mutable std::condition_variable_any cv_;
  CloudBridgeOptions options_;
  std::vector<bus::QuibMessage> requests_;
  std::vector<std::chrono::steady_clock::time_point> request_times_;
  std::size_t answered_ = 0;

  std::jthread worker_;  // last: stopped and joined first
};

}  // namespace sim
