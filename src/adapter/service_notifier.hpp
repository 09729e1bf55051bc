#pragma once
// What the adapter tells systemd when systemd runs it as a notify service:
// "READY=1" once it is connected to the broker, holds the hub token and has
// its command subscriptions; "STATUS=..." with what it waits for or does;
// "WATCHDOG=1" while its delivery thread and its cloud lane make progress;
// "STOPPING=1" when it begins to stop.
//
// Each notification is one datagram to the AF_UNIX socket that
// $NOTIFY_SOCKET names (a leading '@' names one in the abstract namespace),
// sent by the few lines here rather than by libsystemd, whose compression
// and crypto libraries would be loaded into the process and cost the hub
// memory. Without NOTIFY_SOCKET every operation does nothing.
//
// The watchdog runs in rounds, one every half of WATCHDOG_USEC, on the
// signal thread (WatchdogChore, a StopSignals chore): each round posts a
// marker to every watched lane (the transport's delivery thread, the cloud
// lane) and pings only when every marker of the round before has run. A
// marker queued behind a handler that never returns never runs, the pings
// end, and systemd restarts the adapter a watchdog period later. The lanes
// are watched from the moment the run sequence sets them (just before
// READY=1) until it clears them (at the stop); before, nothing is pinged,
// since systemd arms the watchdog only at READY=1.
//
//   adapter::ServiceNotifier notifier(adapter::ServiceNotifier::FromEnvironment());
//   adapter::StopSignals signals(stop, {mem_chore, notifier.WatchdogChore()});
//   notifier.Status("waiting for the broker");
//   notifier.Watch({{post_to_delivery, post_to_cloud_lane}, describe, subscribed});   // READY=1
//   ...
//   notifier.Unwatch();
//   notifier.Stopping();

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/stop_signals.hpp"
#include "base/file_descriptor.hpp"

namespace adapter {

class ServiceNotifier {
 public:
  struct Settings {
    std::string socket;  // $NOTIFY_SOCKET; empty: no notifications
    // $WATCHDOG_USEC; zero: no watchdog.
    std::chrono::microseconds watchdog{0};
  };
  // NOTIFY_SOCKET, and WATCHDOG_USEC when it is a whole number above zero
  // and WATCHDOG_PID is unset or names this process.
  static Settings FromEnvironment();

  // Opens the datagram socket when `settings` names one. Never fails: a
  // socket that cannot be opened is logged once and nothing is sent.
  explicit ServiceNotifier(Settings settings);
  ~ServiceNotifier();

  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The signal thread's chore: a watchdog round every half watchdog period;
  // no work (so no chore) without a socket or a watchdog.
  Chore WatchdogChore();

  // Sends the status when it differs from the last one sent.
  void Status(std::string_view text);
  void Stopping();

  // A lane that proves its progress: posts `marker` to run on its thread,
  // false when it could not (full, or stopped).
  using Lane = std::function<bool(std::function<void()> marker)>;
  struct Watched {
    std::vector<Lane> lanes;
    // The status of the moment, sent by each round when it changed; empty
    // (or an empty text) leaves the status as it is.
    std::function<std::string()> status;
    // Whether the adapter is ready (its command subscriptions confirmed):
    // READY=1 is sent the first time it holds, at Watch or by a round, and
    // pings only follow it. Empty: ready at once.
    std::function<bool()> ready;
  };
  // Starts watching: sends READY=1 when ready, and posts the first round's
  // markers at once, so that the first ping comes a round later. What the
  // lanes and the functions refer to must outlive the watch (Unwatch first).
  void Watch(Watched watched);
  // Ends the watch; once it returns, no round calls a lane or the status
  // any more.
  void Unwatch();

  // One watchdog round (what the chore runs).
  void WatchdogRound();

 private:
  // A watched lane and the flag of the last marker posted to it (null when
  // none was taken).
  struct WatchedLane {
    Lane post;
    std::shared_ptr<std::atomic<bool>> marker_ran;
  };
  void send(std::string_view datagram);
  void status_locked(std::string_view text);
  void ready_locked();
  void post_markers_locked();

  const Settings settings_;
  base::FileDescriptor fd_;

  std::mutex mu_;  // guards everything below; held while a round runs
  std::string last_status_;
  std::vector<WatchedLane> lanes_;  // empty: not watching
  std::function<std::string()> describe_;
  std::function<bool()> ready_;
  bool ready_sent_ = false;
};

}  // namespace adapter
