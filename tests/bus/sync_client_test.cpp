// Request/response over a real broker: the reply is recognised by its
// "corid", whatever else it carries; time-outs, publishing failures and two
// requests in flight on one client.

#include "bus/sync_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <thread>

#include "bus/mqtt_transport.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "tests/bus/transport_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using testing_bus::Connected;
using testing_bus::LogCapture;

// The client publishes requests here and the recorder is polled for them here. The two topics must
// stay different, or the replies sent by a script would be read as new requests and answered
// again.
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:cloud/rn:clbridge/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

// Answers every request seen on the request topic through the recorder.
class Replier {
 public:
  using Script = std::function<void(sim::BusRecorder&, const nlohmann::json& request)>;
  Replier(sim::BusRecorder& rec, Script script)
      : thread_([&rec, script = std::move(script)](std::stop_token stop) {
          // Index of the first request not yet handled. The recorder's list is read from its start
          // on each pass, so this relies on the list only growing: after two requests `seen` is 2
          // and only a third would run the script.
          std::size_t seen = 0;
          while (!stop.stop_requested()) {
            auto requests = rec.PayloadsOn(kRequestTopic);
            // Both `parse` and the script run on this thread, where an uncaught exception ends the
            // whole test program instead of failing one test.
            for (; seen < requests.size(); ++seen) script(rec, nlohmann::json::parse(requests[seen]));
            std::this_thread::sleep_for(5ms);
          }
        }) {}

 private:
  // Its destructor requests a stop and joins, so a Replier has to be declared after everything its
  // script captures by reference; the thread is then gone before those objects are.
  std::jthread thread_;
};

// The correlation id is set apart from type and value, so a test can pair a plausible type with a
// foreign id, or an odd type with the right one.
std::string reply_json(const std::string& corid, const std::string& type, const std::string& value) {
  auto m = bus::NewMessage(type, "clbridge", "string", value);
  m.CorrelationID = corid;
  return m.SerializeToJson().value();
}

class SyncClientTest : public ::testing::Test {
 protected:
  // Declaration order matters: the recorder and the transport need the broker's address, and the
  // client holds on to the transport. Destruction runs the other way, with the broker last.
  sim::Broker broker;
  sim::BusRecorder recorder{broker.Uri()};
  std::unique_ptr<bus::MqttTransport> transport = Connected(broker.Uri());
  bus::SyncClient client{*transport};

  bus::QuibMessage request(const std::string& value = "token?") {
    auto m = bus::NewMessage("cmd.auth.get_token", "clbridge", "string", value);
    m.ResponseToTopic = kReplyTopic;
    return m;
  }
};

TEST_F(SyncClientTest, ReturnsTheMessageWhoseCoridIsTheRequestsUid) {
  // Subscribed before anything is sent, since a broker does not deliver an ordinary publication to
  // a subscription made after it.
  client.AddSubscription(kReplyTopic);
  Replier replier(recorder, [](sim::BusRecorder& rec, const nlohmann::json& req) {
    const std::string uid = req.at("uid");
    // The three decoys go out ahead of the real answer, so a client that took the first arrival,
    // or gave up on an unreadable one, would fail the value check below.
    rec.Publish(kReplyTopic, reply_json("someone-else", "evt.auth.token_report", "wrong"));
    rec.Publish(kReplyTopic, "garbage, not a message");
    rec.Publish(kReplyTopic, reply_json("", "evt.auth.token_report", "no corid"));
    // The answer may have any type, service and topic the transport receives.
    rec.Publish(kReplyTopic, reply_json(uid, "evt.anything.else", "right"));
    // Carries the same id as the answer before it; the expected value "right" shows that the
    // earlier match is the one returned.
    rec.Publish(kReplyTopic, reply_json(uid, "evt.auth.token_report", "second match"));
  });

  auto req = request();
  auto reply = client.SendQuibFor(kRequestTopic, req, 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ((*reply)->CorrelationID, req.UID);
  EXPECT_EQ((*reply)->GetStringValue().value(), "right");
  // The request's channel is gone once the request ended.
  EXPECT_TRUE(transport->ChannelNames().empty());
}

TEST_F(SyncClientTest, NoReplyEndsWithRequestTimedOut) {
  LogCapture logs(base::logging::Level::kInfo);
  client.AddSubscription(kReplyTopic);
  // Replies, but never with the right "corid".
  Replier replier(recorder, [](sim::BusRecorder& rec, const nlohmann::json&) {
    rec.Publish(kReplyTopic, reply_json("not-yours", "evt.auth.token_report", "x"));
  });
  auto req = request();
  // This overload takes the limit as a plain number, and the same 1 appears in the log text
  // checked below.
  auto reply = client.SendQuib(kRequestTopic, req, 1);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), bus::ErrRequestTimedOut());
  EXPECT_EQ(reply.error().text(), "request timed out");
  EXPECT_TRUE(logs.sink().Contains("<SyncClient> No response from queue for 1"));
  EXPECT_TRUE(transport->ChannelNames().empty());
}

TEST_F(SyncClientTest, TwoRequestsInFlightEachGetTheirOwnReply) {
  client.AddSubscription(kReplyTopic);
  std::promise<void> both_sent;
  auto both = both_sent.get_future().share();
  std::vector<nlohmann::json> pending;
  std::mutex mu;
  // Holds the first request until the second arrives, then answers them in
  // reverse order.
  Replier replier(recorder, [&](sim::BusRecorder& rec, const nlohmann::json& req) {
    std::lock_guard lk(mu);
    pending.push_back(req);
    // The first caller stays blocked here, which guarantees that both requests are open when the
    // replies go out.
    if (pending.size() < 2) return;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      // Each value echoes its own request, so swapped replies would show up as "for b" in the
      // result of `a`.
      rec.Publish(kReplyTopic, reply_json(it->at("uid"), "evt.auth.token_report",
                                          "for " + it->at("val").get<std::string>()));
    }
  });

  auto ask = [&](const std::string& who) {
    auto req = request(who);
    return client.SendQuibFor(kRequestTopic, req, 10s);
  };
  // `std::launch::async` is required: a deferred call would start only at `a.get()` and wait alone
  // for a reply that needs the second request.
  auto a = std::async(std::launch::async, ask, "a");
  auto b = std::async(std::launch::async, ask, "b");
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  EXPECT_EQ((*ra)->GetStringValue().value(), "for a");
  EXPECT_EQ((*rb)->GetStringValue().value(), "for b");
  EXPECT_TRUE(transport->ChannelNames().empty());
}

TEST(SyncClientOffline, PublishingAndSubscribingFailuresAreReported) {
  LogCapture logs(base::logging::Level::kInfo);
  // A transport that never connected: subscribing fails; once stopped,
  // publishing fails too (before that, publications would be kept for a
  // later connection).
  bus::MqttTransport transport("tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort()), "offline", "", "", true,
                               1, 1, testing_bus::ShortOptions());
  bus::SyncClient client(transport);
  // The call's result is not looked at here; the failure is observed through the log line.
  client.AddSubscription(kReplyTopic);
  EXPECT_TRUE(logs.sink().Contains("<SyncClient> error subscribing to topic:"));
  transport.Stop();

  auto req = bus::NewMessage("cmd.auth.get_token", "clbridge", "null", {});
  auto reply = client.SendQuib(kRequestTopic, req, 5);
  ASSERT_FALSE(reply.ok());
  // The error must be the publishing one, not the time-out, so the two causes stay distinguishable
  // to a caller.
  EXPECT_EQ(reply.error(), bus::ErrPublishingFailed());
  EXPECT_TRUE(logs.sink().Contains("<SyncClient> error publishing to topic:"));
  EXPECT_TRUE(transport.ChannelNames().empty());
}

}  // namespace
