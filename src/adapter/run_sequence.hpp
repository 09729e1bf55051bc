#pragma once
// The run sequence: everything the adapter does after start-up. It connects
// the MQTT transport, fetches the hub token, reads the hub information, wires
// the cloud client, discovery, processor, lifecycle, poller and router
// together, waits for the internet, sets the initial states from the stored
// user, waits until the app runs, starts the poller and then blocks for ever.

#include <chrono>
#include <functional>
#include <string>

#include "adapter/config_service.hpp"
#include "bus/mqtt_transport.hpp"

namespace adapter {

// Durations and bounds of the run sequence. The defaults are the system's;
// tests pass short ones.
struct RunOptions {
  bus::MqttTransportOptions transport;
  std::int32_t token_attempts = 0;  // 0: the token loader's default (7)
  std::chrono::milliseconds token_retry_delay = std::chrono::seconds(10);
  std::chrono::milliseconds token_request_timeout{0};  // 0: the token loader's default
  std::chrono::milliseconds internet_wait = std::chrono::seconds(60);
  std::chrono::milliseconds poller_minute = std::chrono::minutes(1);
  // Called instead of blocking for ever once the poller runs (tests end the
  // sequence this way); empty blocks for ever.
  std::function<void()> park;
};

// The MQTT client ID: the prefix, "_" and five hexadecimal digits of a new
// random UUID.
std::string MakeClientID(const std::string& prefix);

// Runs the sequence. Fatal failures end the process with exit status 1; a
// failure caught after the app started running ends it with status 1 after
// the clean-up. Returns only when `options.park` returns.
void Run(Service& config, const RunOptions& options = {});

}  // namespace adapter
