#pragma once
// A burst of publications, as a hub app that asks for everything at once
// sends it: every message goes out without waiting for the broker's
// acknowledgement of the one before.
//
//   sim::PublishBurst(broker.Uri(), topic, payloads, 1);

#include <chrono>
#include <string>
#include <vector>

namespace sim {

// Connects to `uri` ("tcp://127.0.0.1:PORT"), publishes every payload to
// `topic` with `qos` at once and returns once the broker has them all
// (written for QoS 0, acknowledged for QoS 1). Throws std::runtime_error
// when that does not happen within `timeout`.
void PublishBurst(const std::string& uri, const std::string& topic, const std::vector<std::string>& payloads,
                  int qos, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace sim
