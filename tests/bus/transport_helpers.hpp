#pragma once
// Shared pieces of the tests that run the transport against a real broker.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "support/log_capture.hpp"

namespace testing_bus {

using namespace std::chrono_literals;

// Short durations, so that time-outs and retries show within a test.
inline bus::MqttTransportOptions ShortOptions() {
  bus::MqttTransportOptions o;
  o.retry_sleep_unit = 10ms;
  o.receive_ch_timeout = 300ms;
  o.subscribe_timeout = 5s;
  o.connect_timeout = 5s;
  return o;
}

inline std::unique_ptr<bus::MqttTransport> Connected(const std::string& uri,
                                                     bus::MqttTransportOptions o = ShortOptions()) {
  auto t = bus::NewMqttTransport(uri, "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
  auto st = t->Start();
  if (!st) throw std::runtime_error("transport did not connect: " + st.error().text());
  return t;
}

// Takes up to `n` envelopes, waiting at most `timeout` in all.
inline std::vector<std::shared_ptr<bus::Message>> Drain(bus::MessageCh& ch, std::size_t n,
                                                        std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<bus::Message>> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (auto m = ch.PopFor(left)) out.push_back(*m);
  }
  return out;
}

using test_support::LogCapture;

}  // namespace testing_bus
