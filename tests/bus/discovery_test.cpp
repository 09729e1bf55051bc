// The discovery responder on a real broker: one report per request whatever
// the request holds, nothing for other topics, the resource as the value.

#include "bus/discovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "bus/mqtt_transport.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "tests/bus/transport_helpers.hpp"

namespace {

using namespace std::chrono_literals;

// Configs, Props and the adapter's HwDependency are left unset on purpose of the checks below,
// which expect null for them in the JSON form.
bus::Resource sample_resource() {
  bus::Resource r;
  r.ResourceName = "adax";
  r.ResourceType = "ad";
  r.AdapterInfo.Technology = "adax";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.InstanceId = "1";
  return r;
}

// Member order matters: the recorder and the transport are built from the broker's address, so the
// broker comes first and is destroyed last. Each test gets a fresh fixture, so reports from one
// test do not count in another.
class DiscoveryTest : public ::testing::Test {
 protected:
  sim::Broker broker;
  sim::BusRecorder recorder{broker.Uri()};
  std::unique_ptr<bus::MqttTransport> transport = testing_bus::Connected(broker.Uri());

  // Reads only the topic without a global prefix. A payload that is not JSON makes parse throw,
  // which fails the test.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : recorder.PayloadsOn(bus::kDiscoveryReportTopic)) out.push_back(nlohmann::json::parse(p));
    return out;
  }
};

TEST_F(DiscoveryTest, AnswersEveryRequestExactlyOnceWhateverItHolds) {
  bus::ServiceDiscoveryResponder responder(*transport);
  responder.RegisterResource(sample_resource());
  responder.Start();
  // The router's channel: with a command topic subscribed too, the responder
  // must still answer only discovery requests.
  ASSERT_TRUE(transport->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());

  auto request = bus::NewMessage("cmd.discovery.request", "system", "null", {});
  // A proper request, text that is not JSON, an empty payload, and JSON whose type is a number.
  const std::string payloads[] = {request.SerializeToJson().value(), "not json", "", "{\"type\":7}"};
  for (const auto& p : payloads) {
    recorder.Publish(bus::kDiscoveryRequestTopic, p);
    // The same valid request on the command topic is a decoy: a responder that went by the message
    // type instead of the topic would answer it as well.
    recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", request.SerializeToJson().value());
  }
  const std::size_t n = std::size(payloads);
  ASSERT_TRUE(recorder.WaitForCount(bus::kDiscoveryReportTopic, n, 10s));
  // One more request: its report comes after any stray one for the earlier
  // messages would have, since requests are answered in order.
  recorder.Publish(bus::kDiscoveryRequestTopic, "{}");
  ASSERT_TRUE(recorder.WaitForCount(bus::kDiscoveryReportTopic, n + 1, 10s));
  auto all = reports();
  // Four payloads and the closing request make five reports. Answers to the four decoys would
  // raise that to nine.
  ASSERT_EQ(all.size(), n + 1);

  std::set<std::string> uids;
  // The at calls throw on a missing key, so the null checks require the key to be present with a
  // null value. The source is different: with no default source set on the transport, its key must
  // be absent.
  for (const auto& r : all) {
    EXPECT_EQ(r.at("type"), "evt.discovery.report");
    EXPECT_EQ(r.at("serv"), "system");
    EXPECT_EQ(r.at("val_t"), "object");
    EXPECT_EQ(r.at("corid"), "");
    EXPECT_TRUE(r.at("tags").is_null());
    EXPECT_TRUE(r.at("props").is_null());
    EXPECT_EQ(r.at("ver"), "1");
    EXPECT_FALSE(r.contains("src"));
    const auto& val = r.at("val");
    EXPECT_EQ(val.at("resource_name"), "adax");
    EXPECT_EQ(val.at("resource_type"), "ad");
    EXPECT_EQ(val.at("adapter_info").at("network_management_type"), "inclusion_exclusion");
    EXPECT_EQ(val.at("app_info"), nlohmann::json::object());
    EXPECT_TRUE(val.at("configs").is_null());
    EXPECT_TRUE(val.at("props").is_null());
    EXPECT_TRUE(val.at("adapter_info").at("hw_dependency").is_null());
    uids.insert(r.at("uid").get<std::string>());
  }
  // The set drops repeats, so the sizes agree only if every report has its own uid.
  EXPECT_EQ(uids.size(), all.size());
}

// The prefix and the source are set before Start, and the subscription is checked right after it.
// The recorder is given full topics, prefix included, for both the request and the report.
TEST_F(DiscoveryTest, ReportCarriesPrefixAndSourceOfTheTransport) {
  transport->SetGlobalTopicPrefix("gp");
  transport->SetDefaultSource("adax");
  bus::ServiceDiscoveryResponder responder(*transport);
  responder.RegisterResource(sample_resource());
  responder.Start();
  EXPECT_EQ(transport->Subscriptions().count("gp/pt:j1/mt:cmd/rt:discovery"), 1u);

  recorder.Publish("gp/pt:j1/mt:cmd/rt:discovery", "{}");
  ASSERT_TRUE(recorder.WaitForCount("gp/pt:j1/mt:evt/rt:discovery", 1, 10s));
  auto r = nlohmann::json::parse(recorder.PayloadsOn("gp/pt:j1/mt:evt/rt:discovery").front());
  EXPECT_EQ(r.at("src"), "adax");
  EXPECT_EQ(r.at("val").at("resource_name"), "adax");
}

// Needs no broker. Going through dumped text rather than converting the JSON value directly shows
// that the written form alone is enough to rebuild the record. The maps cover three states:
// Configs with an entry, HwDependency empty, and Props unset.
TEST(DiscoveryRecords, ResourceSurvivesItsJsonForm) {
  bus::Resource r = sample_resource();
  r.Configs = bus::StringMap{{"a", "1"}};
  r.AdapterInfo.HwDependency = bus::StringMap{};
  r.ConfigRequired = true;
  nlohmann::ordered_json written = r;
  bus::Resource back = nlohmann::json::parse(written.dump()).get<bus::Resource>();
  EXPECT_EQ(back, r);
  // An empty map stays a map and an absent one stays absent (null).
  EXPECT_TRUE(written.at("adapter_info").at("hw_dependency").is_object());
  EXPECT_TRUE(written.at("props").is_null());
}

}  // namespace
