#pragma once
// The hub's side of the bus: a client that sees every message, prints it to
// the transcript as it arrives and keeps it for the script's checks, and sends
// requests as the hub does.
//
//   HubBus hub(broker_uri, transcript);
//   auto mark = hub.Count();
//   auto uid = hub.Send(kAdapterCmd, "adax", "cmd.app.get_state", "null", nullptr);
//   hub.WaitFor(mark, [&](const auto& seen) { return ...; }, 20s, aborted);

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus_recorder.hpp"
#include "transcript.hpp"

namespace hubsim {

inline constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
inline constexpr char kAdapterEvt[] = "pt:j1/mt:evt/rt:ad/rn:adax/ad:1";
inline constexpr char kDiscoveryCmd[] = "pt:j1/mt:cmd/rt:discovery";
inline constexpr char kDiscoveryEvt[] = "pt:j1/mt:evt/rt:discovery";
inline constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1";
inline constexpr char kHubSource[] = "hubsim";

// pt:j1/mt:<mt>/rt:dev/rn:adax/ad:1/sv:<service>/ad:<id>
std::string DeviceTopic(const std::string& mt, const std::string& service, std::int32_t id);

// One message seen on the bus.
struct Seen {
  std::chrono::system_clock::time_point at;
  std::string topic;
  nlohmann::json msg;     // discarded (is_discarded()) when the payload is not JSON
  bool from_hub = false;  // sent by this hub or its cloud bridge

  std::string Type() const;
  std::string Corid() const;
  nlohmann::json Val() const;  // "val", null when missing
};

class HubBus {
 public:
  // Connects and subscribes to every topic; throws std::runtime_error when
  // that fails.
  HubBus(const std::string& uri, Transcript& out);
  ~HubBus();

  HubBus(const HubBus&) = delete;
  HubBus& operator=(const HubBus&) = delete;

  // Sends a request as the hub does; returns its "uid". With a reply topic
  // the adapter answers on kReplyTopic. Throws std::runtime_error when the
  // message cannot be published.
  std::string Send(const std::string& topic, const std::string& service, const std::string& type,
                   const std::string& val_t, const nlohmann::json& val, bool with_reply_topic = true);

  // How many messages were seen so far: a mark for Since and WaitFor.
  std::size_t Count() const;
  std::vector<Seen> Since(std::size_t mark) const;

  // Waits until `done` holds for the messages seen since `mark`; false when
  // `timeout` ran out or `abort` said so first.
  bool WaitFor(std::size_t mark, const std::function<bool(const std::vector<Seen>&)>& done,
               std::chrono::milliseconds timeout, const std::function<bool()>& abort);

 private:
  void pump(std::stop_token stop);

  Transcript& out_;
  sim::BusRecorder recorder_;

  mutable std::mutex mu_;  // guards seen_ and sent_
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::set<std::string> sent_;  // uids of the requests this hub sent

  std::jthread pump_;  // last: stopped and joined first
};

}  // namespace hubsim
