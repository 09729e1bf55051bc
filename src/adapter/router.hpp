#pragma once
// The adapter's inbound side. The router registers one handler with the
// transport for the adapter's two command topics only ("ch1" for the app
// commands, "ch1-dev" for the device services) and subscribes those topics;
// the transport's delivery thread calls it with every command, in arrival
// order. One table (kCommands, router.cpp) names every command the router
// takes: its service, its type, its lane, what of the adapter's state it
// reads and changes, and its handler; a message it does not list is ignored
// without a line. The handlers:
//   - "serv" "meter_elec", "thermostat", "sensor_temp": the device service
//     handlers (DeviceHandler);
//   - "serv" "adax": the hub's app protocol (AppCommands), login and logout
//     (SessionHandler), sync and the thing commands (ThingHandler).
//
// Order: a command sees every change that arrived before it, and a read
// waits for a heater cloud call only when that call changes what it reads.
// Each command takes one of three lanes:
//   - a read (states, manifest, settings report, inclusion report, the
//     device report requests) is answered on the delivery thread, from what
//     the adapter holds;
//   - a change that needs no cloud call (log level, poll interval, factory
//     reset, reconnect, logout) is applied on the delivery thread, so every
//     command after it sees it: a log level set is in force for the next
//     command, a poll interval set is what the next settings report shows;
//   - a command that calls the heater cloud (login, sync, new target), and
//     one whose reports must keep their place behind the reports of those
//     before it (uninstall, delete), runs on the cloud lane, one at a time
//     in arrival order.
// A read or a change runs at once, unless a command still on the cloud lane
// (waiting or running) changes what it reads or changes, or reads what it
// changes: then it waits its turn behind it on the cloud lane. So a logout
// waits for a new target or a sync before it, which read the login it ends,
// and for the commands queued before it; a poll interval set waits for a
// login, not for a sync or a new target, which leave the user and the
// interval alone; a log level set waits for nothing; a read of the stored
// heaters (an inclusion report, a device report) waits for a login, sync,
// delete or uninstall before it, so that the hub never hears of a heater
// before its withdrawal that was asked first; a read of the app states, the
// manifest or the settings waits for nothing.
// So a cloud-bound command, and a read or change that waits behind one, is
// seen by every read of the stored heaters after it, and by the other reads
// that arrive once it has run; everything else by the very next command. The
// delivery thread never waits for the cloud lane: when kCloudLaneCapacity
// commands already wait, the next one is dropped with an error line; once a
// stop has closed the lane, changes, and reads that would wait, are dropped
// as the cloud-bound commands are. A change on the delivery thread saves the
// configuration there: a local atomic file write under the configuration
// service's lock, which nothing holds across a cloud call, so the wait is
// bounded by the disk; a read there waits for that lock already while
// another thread saves.
//
// A new target the heater cloud refuses for the moment is tried again later
// on the cloud lane (DeviceHandler, TargetRetry), between other commands. A
// retry is not a command: a logout does not wait for one but ends it (one
// whose call is out when the logout comes reports nothing).
//
//   auto router = adapter::NewFromQuibRouter(transport, transport, lifecycle, config, client, processor,
//                                            poller, env);
//   router->Start();   // subscribes and registers the handler
//
// The commands come in through the transport; everything the handlers send
// goes out through the publisher given beside it (the transport itself in
// the adapter, a recorder in a test).
//
// Every failure is logged and ends only its command. Replies follow the
// reply rule (adapter/reply_rule.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "adapter/app_commands.hpp"
#include "adapter/cloud_worker.hpp"
#include "adapter/config_service.hpp"
#include "adapter/device_handler.hpp"
#include "adapter/reply_rule.hpp"
#include "adapter/session_handler.hpp"
#include "adapter/thing_handler.hpp"
#include "adapter/thing_reports.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "bus/publisher.hpp"
#include "cloud/client.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "framework/hub_info.hpp"
#include "framework/lifecycle.hpp"
#include "framework/manifest.hpp"

namespace adapter {

// The names under which the router's handler is registered with the
// transport: one per command topic, each filtered to its topic, so that the
// router sees nothing that others consume (discovery, replies).
inline constexpr char kRouterChannel[] = "ch1";
inline constexpr char kRouterDeviceChannel[] = "ch1-dev";
// Cloud-bound commands that may wait for the cloud worker.
inline constexpr std::size_t kCloudLaneCapacity = 32;

// The adapter's command topics.
inline constexpr char kDeviceCommandTopic[] = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#";
inline constexpr char kAdapterCommandTopic[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";

class QUIBRouter {
 public:
  // Creates the command handlers and the cloud worker, and hands each
  // handler what it uses of another (the thing handler's reports, the
  // session's login addresses). `env` is the hub's environment, read once at
  // start from the hub information file. Never fails.
  QUIBRouter(bus::MqttTransport& transport, bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle,
             Service& config, cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
             hub::Environment env, TargetRetry retry = {});
  // Stop.
  ~QUIBRouter();

  QUIBRouter(const QUIBRouter&) = delete;
  QUIBRouter& operator=(const QUIBRouter&) = delete;

  // Registers the handler for the two command topics and subscribes them (a
  // failure is logged and the router goes on without it). Returns at once.
  void Start();
  // Takes no more commands: unregisters the handler (a read in progress
  // ends first), then joins the cloud worker after the command in hand
  // (whose cloud calls the caller has cancelled); cloud commands still
  // queued are dropped with one log line. Safe to call twice.
  void Stop();
  // The first step of a stop, before the cloud calls in flight are
  // cancelled: the cloud lane starts nothing after the command in hand and
  // drops the queued ones (Stop's line counts them). Never waits; safe from
  // any thread, a stop callback included.
  void CloseCloudLane() { cloud_.Close(); }

  // Runs `task` on the cloud lane after every command queued so far; it is
  // never dropped for a full lane. False once the router has stopped.
  bool RunOnCloudLane(std::function<void()> task) { return cloud_.Post(std::move(task)); }
  // The cloud lane itself, for work that must wait its turn among the
  // cloud-bound commands (a delayed task, for instance).
  CloudWorker& CloudLane() { return cloud_; }

  // Completes the manifest's "auth" section (SessionHandler::augmentAppAuth).
  void augmentAppAuth(manifest::Manifest& manifest) const { session_.augmentAppAuth(manifest); }

 private:
  // What of the adapter's state a command reads or changes, one bit each.
  enum Held : std::uint8_t {
    kLogLevel = 1U << 0,      // the running log level (and its stored text)
    kPollInterval = 1U << 1,  // the stored poll interval and the poller's ticking
    kLogin = 1U << 2,         // the stored user and its login session
    kAppStates = 1U << 3,     // the four app states
    kHeaters = 1U << 4,       // the stored heaters, and the things announced to the hub with their reports
  };
  static constexpr std::size_t kHeldKinds = 5;
  static_assert(kHeaters == 1U << (kHeldKinds - 1), "one count per kind of held state");
  enum class Lane : std::uint8_t {
    kRead,    // changes nothing: at once, unless it must follow a command on the cloud lane
    kChange,  // needs no cloud call: the same; once a stop has begun, dropped
    kCloud,   // on the cloud lane, in arrival order
  };
  // One command the router takes.
  struct Command {
    std::string_view service;
    std::string_view type;
    Lane lane;
    std::uint8_t reads;   // Held bits
    std::uint8_t writes;  // Held bits
    void (*run)(QUIBRouter&, const bus::Message&);
  };
  // Every command the router takes (router.cpp); nothing else is dispatched.
  static const Command kCommands[];
  static const Command* find(const bus::QuibMessage& msg);

  // The commands handed to the cloud lane and not yet done, by what they
  // read and change: a command counts from the moment it is handed over
  // until it has run or been dropped.
  class OnLane {
   public:
    // Counts a command while the returned mark lives (the task holds it).
    std::shared_ptr<void> Mark(std::uint8_t reads, std::uint8_t writes);
    // Whether a command counted now changes what `reads` or `writes` name,
    // or reads what `writes` names.
    bool Conflicts(std::uint8_t reads, std::uint8_t writes) const;

   private:
    void count(std::uint8_t reads, std::uint8_t writes, bool more);
    mutable std::mutex mu_;  // guards the counts
    std::array<std::uint32_t, kHeldKinds> readers_{};
    std::array<std::uint32_t, kHeldKinds> writers_{};
  };

  // On the delivery thread: answers a read, applies a change or hands it
  // over, hands a cloud-bound command over.
  void take(const std::shared_ptr<bus::Message>& message);
  // Runs one command; whatever it throws ends only that command.
  void routeQuibMessage(const Command& command, const bus::Message& envelope);
  // The thing handler's reports, as the session and the app commands take
  // them.
  IncludeDevicesFn include_devices();
  ExcludeDevicesFn exclude_devices();

  bus::MqttTransport& transport_;
  ThingHandler things_;
  SessionHandler session_;
  AppCommands app_;
  DeviceHandler devices_;

  OnLane on_lane_;  // before the lane: the tasks it drops hold marks
  // The router's one thread: the cloud-bound commands run on it. Stopped
  // after the handler is unregistered, before the command handlers go.
  CloudWorker cloud_;
  bool started_ = false;
};

std::unique_ptr<QUIBRouter> NewFromQuibRouter(bus::MqttTransport& transport, bus::Publisher& publisher,
                                              lifecycle::Lifecycle& lifecycle, Service& config,
                                              cloud::Client& client, cloud::Processor& processor,
                                              cloud::Poller& poller, hub::Environment env, TargetRetry retry = {});

}  // namespace adapter
