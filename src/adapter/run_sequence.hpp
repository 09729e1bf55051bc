#pragma once
// The run sequence: everything the adapter does after start-up. It connects
// the MQTT transport, fetches the hub token, reads the hub information, wires
// the cloud client, discovery, processor, lifecycle, poller and router
// together, sets the initial states from the stored user, starts the router,
// waits for the internet (at most a minute, then it logs that the internet is
// not available), waits until the app runs, starts the poller and then blocks
// until a stop is requested (SIGTERM or SIGINT). When the internet was not
// there within the minute, it keeps watching, and a network that comes up
// later makes the poller try again at once. It then tears down in order: cloud
// calls in flight are abandoned, the router takes no more commands, the
// poller stops, a configuration save in progress finishes, the transport
// disconnects and every thread is joined. A stop during start-up (connection
// retries, hub token retries, the internet wait, the wait for "RUNNING") ends
// the sequence as promptly.

#include <chrono>
#include <stop_token>
#include <string>

#include "adapter/config_service.hpp"
#include "adapter/service_notifier.hpp"
#include "bus/mqtt_transport.hpp"
#include "bus/system_check.hpp"
#include "cloud/poller.hpp"

namespace adapter {

// Durations and bounds of the run sequence. The defaults are the system's;
// tests pass short ones.
struct RunOptions {
  bus::MqttTransportOptions transport;
  std::int32_t token_attempts = 0;  // 0: the token loader's default (7)
  std::chrono::milliseconds token_retry_delay = std::chrono::seconds(10);
  std::chrono::milliseconds token_request_timeout{0};  // 0: the token loader's default
  // The internet check, and how long the start waits for it before it logs
  // that the internet is not available.
  bus::SystemCheck internet_check = bus::NewSystemCheck();
  std::chrono::milliseconds internet_wait = std::chrono::seconds(60);
  // The first pause before a poll that could not reach the heater cloud is
  // tried again.
  std::chrono::milliseconds poll_retry = cloud::StatePoller::kRetryFirst;
};

// The MQTT client ID: the prefix, "_" and five hexadecimal digits of a new
// random UUID.
std::string MakeClientID(const std::string& prefix);

// The adapter's crash path: a failure that ends the process is logged as
// "<main> adax crashed with error: <what>", and an uncaught exception takes
// the path too. Called in main, before any thread is started; Run sets the
// clean-up for as long as it runs.
void InstallCrashPath();

// Runs the sequence. Fatal failures end the process with exit status 1; a
// failure caught after the app started running takes the crash path (status
// 1). Returns once `stop` was requested and everything is torn down; with a
// token that can never be stopped it does not return. A `notifier` is told
// what the sequence waits for or does ("waiting for the broker", "waiting
// for the hub token", "waiting for the internet", "waiting for a login",
// "polling N heaters"), that the adapter is ready once its command
// subscriptions are confirmed, and watches the delivery thread and the cloud
// lane from then until the stop.
void Run(Service& config, const RunOptions& options = {}, std::stop_token stop = {},
         ServiceNotifier* notifier = nullptr);

}  // namespace adapter
