#include "bus/connect_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/logger.hpp"
#include "bus/broker_uri.hpp"

namespace bus {

namespace {

// How often a wait for an attempt's outcome looks at the stop and at the
// client's own connection.
constexpr std::chrono::milliseconds kWaitSlice{50};

enum class Attempt { kConnected, kFailed, kStopped };

// Waits for the attempt begun last, at most `bound`. The client may connect
// by itself meanwhile (its automatic reconnection): then the attempt's own
// outcome never comes, and the connection counts.
Attempt await_attempt(ConnectingClient& client, std::chrono::milliseconds bound, std::optional<base::Error>& last) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      last = base::Error("connect timed out");
      return Attempt::kFailed;
    }
    auto r = client.AwaitConnect(std::min(left, kWaitSlice));
    if (!r) {
      last = r.error();
      return Attempt::kFailed;
    }
    if (*r) return Attempt::kConnected;
    if (client.Stopped()) return Attempt::kStopped;
    if (client.Connected()) return Attempt::kConnected;
  }
}

}  // namespace

base::Status RunConnectLoop(ConnectingClient& client, const ConnectSchedule& schedule) {
  std::optional<base::Error> last;
  for (int n = 1; n < schedule.retry_count; ++n) {
    if (client.Stopped()) return base::Error("transport stopped");
    // Connected by itself since the last attempt: a new attempt beside that
    // connection would never end.
    if (client.Connected()) return {};
    if (auto st = client.BeginConnect(); !st) {
      last = st.error();
    } else {
      switch (await_attempt(client, schedule.attempt_wait, last)) {
        case Attempt::kConnected:
          return {};
        case Attempt::kStopped:
          return base::Error("transport stopped");
        case Attempt::kFailed:
          break;
      }
    }
    if (client.Connected()) return {};
    base::logging::Fields fields{{"error", last ? last->text() : std::string("not connected")}};
    if (!schedule.uri.empty()) fields.emplace_back("uri", RedactedURI(schedule.uri));
    base::logging::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n), fields);
    if (!client.Pause(schedule.sleep_unit * (n * n))) return base::Error("transport stopped");
  }
  // The client may have connected by itself during the last sleep.
  if (client.Connected()) return {};
  if (last) return *last;
  return base::Error("no connection attempt made");
}

}  // namespace bus
