// The real adax under a burst of requests larger than its inbound queue, sent
// as a hub app that asks for everything at once sends them: every request is
// answered, at QoS 1 and at QoS 0, within the broker's own limits for one
// client (its queue of 1000 messages beside those in flight).

#include <set>

#include "e2e/harness.hpp"
#include "sim/burst.hpp"

namespace e2e {
namespace {

class Burst : public Hub {};

TEST_F(Burst, EveryRequestOfABurstLargerThanTheInboundQueueIsAnswered) {
  struct Case {
    const char* name;
    int qos;
    std::size_t requests;
  };
  const Case cases[] = {
      {"QoS 1", 1, 900},
      {"QoS 0", 0, 900},
  };
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  const std::string type = "evt.app.manifest_report";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->Clear();
    std::set<std::string> uids;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < c.requests; ++i) {
      const std::string uid = bus::NewUuid();
      uids.insert(uid);
      payloads.push_back(json{{"type", "cmd.app.get_manifest"}, {"serv", "adax"}, {"val_t", "string"},
                              {"val", "manifest_state"}, {"props", nullptr}, {"tags", nullptr}, {"ver", "1"},
                              {"uid", uid}, {"src", "hubtest"}, {"resp_to", kReplyTopic}}
                             .dump());
    }
    sim::PublishBurst(broker_->Uri(), kAdapterCmd, payloads, c.qos);
    // Counted by answers, whenever they come.
    ASSERT_TRUE(recorder_->WaitFor(
        [&](const std::vector<sim::Recorded>& all) {
          std::size_t n = 0;
          for (const auto& r : all) n += r.topic == kReplyTopic && r.payload.find(type) != std::string::npos;
          return n >= c.requests;
        },
        120s))
        << Received(kReplyTopic, type).size() << " of " << c.requests << " answered";
    std::set<std::string> answered;
    for (const auto& j : Received(kReplyTopic, type)) answered.insert(j.value("corid", ""));
    EXPECT_EQ(answered, uids);
  }
  EXPECT_EQ(Occurrences(adax_->Stderr(), "dropped"), 0u);
}

}  // namespace
}  // namespace e2e
