#pragma once
// The start's connection loop, apart from the MQTT client: the transport runs
// it on its client, tests on a client whose every state they choose (one
// that connects by itself between attempts or during one, one whose attempt
// never ends).
//
//   bus::ConnectSchedule s{10, std::chrono::seconds(1), std::chrono::seconds(31)};
//   if (auto st = bus::RunConnectLoop(client, s); !st) ...

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace bus {

// What the loop needs of a client. Every call returns within its bound.
class ConnectingClient {
 public:
  virtual ~ConnectingClient() = default;
  // Connected now, by an attempt of the loop or by the client's own
  // automatic reconnection.
  virtual bool Connected() = 0;
  // Begins a connection attempt; an error when the client refuses at once.
  virtual base::Status BeginConnect() = 0;
  // Waits at most `d` for the attempt begun last: true once it succeeded,
  // false while it is still pending, the client's error when it failed.
  virtual base::Result<bool> AwaitConnect(std::chrono::milliseconds d) = 0;
  // Sleeps `d` between attempts (or less: the transport's client wakes when
  // it connects); false when a stop ended the sleep.
  virtual bool Pause(std::chrono::milliseconds d) = 0;
  // A stop was requested: the loop gives up.
  virtual bool Stopped() = 0;
};

struct ConnectSchedule {
  // Attempts are 1 .. retry_count-1; after failed attempt n the loop sleeps
  // n*n times sleep_unit.
  int retry_count = 10;
  std::chrono::milliseconds sleep_unit = std::chrono::seconds(1);
  // The longest wait for one attempt's outcome: the client's connect
  // time-out and a little more, so that the client's own verdict comes first.
  std::chrono::milliseconds attempt_wait = std::chrono::seconds(31);
  // The broker's URI, for the retry line (its password is never written);
  // empty leaves the field out.
  std::string uri = {};
};

// Connects on the schedule. Each retry is logged as "<MqttAd> Connection
// failed , retrying after N sec.... " with the fields "uri" and "error" (the
// failed attempt's reason). No error once the client is connected, whoever
// connected it; "transport stopped" on a stop; otherwise the error of the last
// attempt ("connect timed out" for one whose outcome never came).
base::Status RunConnectLoop(ConnectingClient& client, const ConnectSchedule& schedule);

}  // namespace bus
