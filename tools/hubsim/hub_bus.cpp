/*
 * Plays the hub's side of the bus: it publishes requests and keeps a record of the traffic that
 * comes back. Send notes each request's uid, and a background thread takes messages from the
 * recorder, marks their direction by that uid or by the bridge's source, writes the relevant ones
 * to the transcript and appends all of them to seen_. A caller takes Count() as a mark before
 * sending, then uses WaitFor or Since with that mark to see only what came later. mu_ guards sent_
 * and seen_, which the thread and the callers share.
 */
#include "hub_bus.hpp"

#include <stdexcept>

#include "base/json_writer.hpp"
#include "bus/message.hpp"

namespace hubsim {

namespace {

using nlohmann::json;

// The bridge answers token requests with this source.
constexpr char kBridgeSource[] = "clbridge";

// Whether a topic belongs to the conversation between the hub and this
// adapter; on a broker shared with other apps the rest is not shown.
bool concerns_adapter(const std::string& topic) {
  // The slash after a name keeps longer names out: "rn:adax/" does not match "rn:adax2/".
  for (const char* part : {"rn:adax/", "rt:discovery", "rn:clbridge/", "rn:hubsim/"}) {
    if (topic.find(part) != std::string::npos) return true;
  }
  return false;
}

// Gives an empty string for a missing key, a value that is not a string, or a payload that did not
// parse, so callers need no checks of their own.
std::string member(const json& msg, const char* key) {
  if (!msg.is_object()) return "";
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// For example, ("cmd", "x", 7) gives "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:x/ad:7".
std::string DeviceTopic(const std::string& mt, const std::string& service, std::int32_t id) {
  return "pt:j1/mt:" + mt + "/rt:dev/rn:adax/ad:1/sv:" + service + "/ad:" + std::to_string(id);
}

std::string Seen::Type() const { return member(msg, "type"); }
std::string Seen::Corid() const { return member(msg, "corid"); }
nlohmann::json Seen::Val() const { return Field(msg, "val"); }

HubBus::HubBus(const std::string& uri, Transcript& out)
    : out_(out), recorder_(uri), pump_([this](std::stop_token stop) { pump(stop); }) {}

// Joins here, while the members the thread uses still exist. The thread checks for the stop
// between waits of at most 200ms.
HubBus::~HubBus() {
  pump_.request_stop();
  if (pump_.joinable()) pump_.join();
}

std::string HubBus::Send(const std::string& topic, const std::string& service, const std::string& type,
                         const std::string& val_t, const json& val, bool with_reply_topic) {
  const std::string uid = bus::NewUuid();
  nlohmann::ordered_json msg;
  msg["type"] = type;
  msg["serv"] = service;
  msg["val_t"] = val_t;
  msg["val"] = val;
  msg["props"] = nullptr;
  msg["tags"] = nullptr;
  if (with_reply_topic) msg["resp_to"] = kReplyTopic;
  msg["src"] = kHubSource;
  msg["ver"] = "1";
  msg["uid"] = uid;
  msg["ctime"] = bus::FormatCreationTime(std::chrono::system_clock::now());
  auto payload = base::json::Write(msg);
  if (!payload.ok()) throw std::runtime_error("cannot write a request: " + payload.error().text());
  {
    // The uid must be stored before publishing; otherwise the pump could receive the message first
    // and mark it as coming from the adapter.
    std::lock_guard lk(mu_);
    sent_.insert(uid);
  }
  recorder_.Publish(topic, *payload);
  return uid;
}

std::size_t HubBus::Count() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::vector<Seen> HubBus::Since(std::size_t mark) const {
  std::lock_guard lk(mu_);
  // With five messages seen, a mark of 3 gives the fourth and fifth; a mark at or past the end
  // gives none.
  if (mark >= seen_.size()) return {};
  return std::vector<Seen>(seen_.begin() + static_cast<std::ptrdiff_t>(mark), seen_.end());
}

// Tests `done` before the deadline, so even a zero timeout checks once. `done` gets a copy and
// runs without mu_ held, so it may call Count or Since.
bool HubBus::WaitFor(std::size_t mark, const std::function<bool(const std::vector<Seen>&)>& done,
                     std::chrono::milliseconds timeout, const std::function<bool()>& abort) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(Since(mark))) return true;
    if (std::chrono::steady_clock::now() >= deadline || (abort && abort())) return false;
    std::unique_lock lk(mu_);
    const std::size_t count = seen_.size();
    // Short slices, so that `abort` is asked often.
    cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return seen_.size() != count; });
  }
}

void HubBus::pump(std::stop_token stop) {
  std::size_t taken = 0;
  while (!stop.stop_requested()) {
    std::vector<sim::Recorded> batch;
    recorder_.WaitFor(
        [&](const std::vector<sim::Recorded>& all) {
          // Copies only entries not taken before; `taken` carries over between waits, so each
          // message is handled once, in order.
          for (std::size_t i = taken; i < all.size(); ++i) batch.push_back(all[i]);
          taken = all.size();
          return !batch.empty();
        },
        std::chrono::milliseconds(200));
    for (auto& r : batch) {
      // Parsing without exceptions turns a malformed payload into a discarded value, so it is
      // still recorded and cannot end the thread.
      Seen seen{std::chrono::system_clock::now(), std::move(r.topic), json::parse(r.payload, nullptr, false), false};
      {
        std::lock_guard lk(mu_);
        const std::string uid = member(seen.msg, "uid");
        seen.from_hub = sent_.count(uid) > 0 || member(seen.msg, "src") == kBridgeSource;
      }
      if (concerns_adapter(seen.topic)) {
        out_.Write(BusLine(seen.at, seen.from_hub ? kToAdapter : kFromAdapter, seen.topic, r.payload));
      }
      {
        // Appended only after the transcript write, so a waiter that sees a message knows its line
        // has already been handed over.
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(seen));
      }
      cv_.notify_all();
    }
  }
}

}  // namespace hubsim
