// The real adax executable against hostile bus peers and broker outages:
// reply topics the broker would refuse, a token set nested far too deep,
// values and topics that do not decode as their commands need, a
// poll whose reports are made while the broker is away, and a broker URI the
// MQTT library does not take, and an error page of 8 MiB from the heater cloud.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "e2e/harness.hpp"
#include "sim/tcp_gate.hpp"

namespace e2e {
namespace {

class Robustness : public Hub {
 protected:
  // Points the adapter at another broker URI (before it starts).
  void UseBrokerUri(const std::string& uri) {
    auto written = sim::WriteWorkDir(dir_, std::filesystem::path(ADAX_SOURCE_DIR) / "defaults",
                                     {{"mqtt_server_uri", uri}, {"log_level", "debug"}}, "h1");
    ASSERT_TRUE(written.ok()) << written.error().text();
  }

  // A request whose payload is given as text; returns its uid.
  std::string SendRaw(const std::string& type, const std::string& val_t, const std::string& val_text,
                      const std::string& resp_to) {
    const std::string uid = bus::NewUuid();
    json envelope{{"type", type}, {"serv", "adax"}, {"val_t", val_t}, {"props", nullptr}, {"tags", nullptr},
                  {"ver", "1"}, {"uid", uid}, {"src", "hubtest"}, {"resp_to", resp_to}};
    std::string text = envelope.dump();
    text.pop_back();  // the closing brace: the value goes in as it stands
    recorder_->Publish(kAdapterCmd, text + ",\"val\":" + val_text + "}");
    return uid;
  }

  // The answer to a normal state request, on the hub's reply topic.
  bool AnswersStateRequest() {
    auto uid = SendApp("cmd.app.get_state", "null", nullptr);
    return ReplyTo(uid, "evt.app.state_report").has_value();
  }
};

// A reply topic the broker would refuse (wildcards, control characters,
// noncharacters, longer than a topic can be) is never published to: the reply
// falls back to the adapter's event topic, the next request is answered at
// once on the same connection. A token set nested 76,000 levels deep ends only
// that command.
TEST_F(Robustness, HostileRequestsCostNeitherTheConnectionNorTheProcess) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  ASSERT_TRUE(AnswersStateRequest());
  const std::string established = "<MqttAd> Connection established with MQTT broker .";
  const std::size_t connections = Occurrences(adax_->Stderr(), established);

  struct Case {
    const char* name;
    std::string resp_to;
  };
  const Case cases[] = {
      {"multi-level wildcard", "pt:j1/mt:rsp/rt:app/rn:hubtest/#"},
      {"single-level wildcard", "pt:j1/mt:rsp/+/rn:hubtest/ad:1"},
      {"U+0000", std::string("pt:j1/mt:rsp/rt:app/rn:hub\0test/ad:1", 36)},
      {"U+0001", "pt:j1/mt:rsp/rt:app/rn:hub\x01test/ad:1"},
      {"U+007F", "pt:j1/mt:rsp/rt:app/rn:hub\x7Ftest/ad:1"},
      {"U+0085", "pt:j1/mt:rsp/rt:app/rn:hub\xC2\x85test/ad:1"},
      {"U+FDD0", "pt:j1/mt:rsp/rt:app/rn:hub\xEF\xB7\x90test/ad:1"},
      {"U+FFFF", "pt:j1/mt:rsp/rt:app/rn:hub\xEF\xBF\xBFtest/ad:1"},
      {"65,536 bytes", "pt:j1/mt:rsp/rt:app/rn:" + std::string(65536 - 23, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->Clear();
    const std::string bad = SendRaw("cmd.app.get_state", "null", "null", c.resp_to);
    auto good = SendApp("cmd.app.get_state", "null", nullptr);
    ASSERT_TRUE(ReplyTo(good, "evt.app.state_report").has_value()) << "no answer after the bad reply topic";
    // The request with the bad topic was answered by the fallback.
    auto fallback = WaitFor(kAdapterEvt, "evt.app.state_report");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]["corid"], bad);
  }

  const std::size_t levels = 76000;
  const std::string scope = std::string(levels, '[') + std::string(levels, ']');
  SendRaw("cmd.auth.set_tokens", "object", R"({"access_token":")" + std::string(kUserToken) + R"(","scope":)" + scope +
          "}", kReplyTopic);
  EXPECT_TRUE(AnswersStateRequest()) << "no answer after the deeply nested token set";
  EXPECT_TRUE(adax_->Running());

  const std::string log = adax_->Stderr();
  EXPECT_EQ(Occurrences(log, "<MqttAd> Connection lost"), 0u);
  EXPECT_EQ(Occurrences(log, established), connections);
}

// Values that do not decode as their command needs, and topics that name no
// heater: each command goes down its own failure path (its answer, states
// and line), none vanishes, and none reaches the heater cloud. The heater
// rows run while logged in (the heaters are known), the logins last.
TEST_F(Robustness, MalformedValuesGoDownTheirCommandsFailurePath) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<poller> starting poller. tick interval: ["));
  Settle();
  struct Case {
    const char* name;
    std::string topic;
    std::string serv;
    std::string type;
    std::string val_t;
    std::string val;     // the value's text as sent
    std::string line;    // a line the command writes, once
    json report;         // the auth report's value, null for none
  };
  const json not_authenticated{{"status", "NOT_AUTHENTICATED"}, {"error_text", ""}, {"error_code", ""}};
  const json invalid{{"status", "ERROR"}, {"error_text", "Invalid credentials"}, {"error_code", ""}};
  const Case cases[] = {
      {"temp nan(1)", DeviceTopic("cmd", "thermostat", "4001"), "thermostat", "cmd.setpoint.set", "str_map",
       R"j({"temp":"nan(1)","type":"heat"})j", "<QUIBRouter> converting temp to float", nullptr},
      {"temp NaN(abc_1)", DeviceTopic("cmd", "thermostat", "4001"), "thermostat", "cmd.setpoint.set", "str_map",
       R"j({"temp":"NaN(abc_1)","type":"heat"})j", "<QUIBRouter> converting temp to float", nullptr},
      // No service name: the address after it is the resource's.
      {"empty service name", "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:/ad:4001", "sensor_temp", "cmd.sensor.get_report",
       "null", "null", "<QUIBRouter> device ID not found:  ", nullptr},
      {"token set with a trailing comma", kAdapterCmd, "adax", "cmd.auth.set_tokens", "object",
       R"({"access_token":"user-token",})", "<QUIBRouter> parsing OAuth2TokenResponse message", not_authenticated},
      {"token set as escaped text", kAdapterCmd, "adax", "cmd.auth.set_tokens", "object",
       R"("{\"access_token\":\"user-token\"}")", "<QUIBRouter> parsing OAuth2TokenResponse message",
       not_authenticated},
      {"token of Unicode white space", kAdapterCmd, "adax", "cmd.auth.set_tokens", "object",
       "{\"access_token\":\"\xC2\xA0\xE3\x80\x80\xE2\x80\x83\"}", "", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->Clear();
    const std::size_t lines = c.line.empty() ? 0 : Occurrences(adax_->Stderr(), c.line);
    const std::string uid = bus::NewUuid();
    json envelope{{"type", c.type}, {"serv", c.serv}, {"val_t", c.val_t}, {"props", nullptr}, {"tags", nullptr},
                  {"ver", "1"}, {"uid", uid}, {"src", "hubtest"}, {"resp_to", kReplyTopic}};
    std::string text = envelope.dump();
    text.pop_back();  // the closing brace: the value goes in as it stands
    recorder_->Publish(c.topic, text + ",\"val\":" + c.val + "}");
    Settle();

    if (!c.report.is_null()) {
      auto report = ReplyTo(uid, "evt.auth.status_report");
      ASSERT_TRUE(report.has_value()) << "the login vanished";
      EXPECT_EQ((*report)["val"], c.report);
    }
    if (!c.line.empty()) {
      EXPECT_EQ(Occurrences(adax_->Stderr(), c.line), lines + 1) << c.line;
    }
    // Nothing but the answer (and the settling marker) went out.
    for (const auto& m : recorder_->Messages()) {
      if (m.topic == kReplyTopic || m.topic == kAdapterEvt || m.topic.rfind("pt:j1/mt:cmd/", 0) == 0) continue;
      ADD_FAILURE() << "published on " << m.topic << ": " << m.payload;
    }
  }
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kUsers), 0u);
  EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kControl), 0u);
  // A malformed login, like any failed one, leaves the stored login and the
  // states a start on it sets; a blank token changes nothing.
  auto state = ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["val"]["config"], "CONFIGURED");
  EXPECT_EQ((*state)["val"]["auth"], "AUTHENTICATED");
  EXPECT_EQ((*state)["val"]["connection"], "CONNECTED");
  EXPECT_EQ((*state)["val"]["app"], "RUNNING");
}

// A poll whose answer comes while the broker is away: its reports are kept
// and every one of them arrives once the adapter is connected again.
TEST_F(Robustness, ReportsMadeWhileTheBrokerIsAwayArriveAfterTheReconnect) {
  // The adapter reaches the broker through a gate, so that it reconnects only
  // after the recorder is back and subscribed.
  sim::TcpGate gate(broker_->Port());
  UseBrokerUri(gate.Uri());
  StoreUser(kUser);
  cloud_->HoldEndpoint(sim::HeaterEndpoint::kState, 1);
  StartAdapter();
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));

  gate.Close();
  broker_->Stop();
  ASSERT_TRUE(WaitForLog("<MqttAd> Connection lost with MQTT broker . Error : "));
  cloud_->Release(sim::HeaterEndpoint::kState);
  // The processor stores the state after it has published every report.
  const bool stored = test_support::eventually([&] {
    auto j = StoredConfig();
    return j.contains("state") && j["state"].is_object() && j["state"].contains("users") &&
           !j["state"]["users"].is_null();
  });
  ASSERT_TRUE(stored) << "the poll's state was never stored";

  broker_->Restart();
  ASSERT_TRUE(recorder_->WaitConnected(20s));
  gate.Open();

  struct Report {
    const char* id;
    const char* service;
    const char* type;
    json value;
  };
  const Report reports[] = {
      {"4001", "sensor_temp", "evt.sensor.report", 21.5},
      {"4002", "meter_elec", "evt.meter.report", 2.5},
      {"4003", "thermostat", "evt.setpoint.report", json{{"temp", "18.000000"}, {"type", "heat"}, {"unit", "C"}}},
  };
  for (const auto& r : reports) {
    SCOPED_TRACE(std::string(r.id) + " " + r.service);
    auto got = WaitFor(DeviceTopic("evt", r.service, r.id), r.type, 1, 60s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["val"], r.value);
  }
  // Every value of the three heaters: temperature, setpoint and meter each.
  for (const char* id : {"4001", "4002", "4003"}) {
    for (const auto& [service, type] : {std::pair{"sensor_temp", "evt.sensor.report"},
                                        std::pair{"thermostat", "evt.setpoint.report"},
                                        std::pair{"meter_elec", "evt.meter.report"}}) {
      EXPECT_EQ(WaitFor(DeviceTopic("evt", service, id), type, 1, 20s).size(), 1u) << id << " " << service;
    }
  }
  EXPECT_TRUE(adax_->Running());
}

// A broker URI with a scheme the MQTT library does not take ends the process
// like any other transport failure.
// The heater cloud answers a poll with an error page of 8 MiB of bytes that
// are no text: the failure is logged as one short line that quotes the start
// of the page, and the adapter's memory stays small.
TEST_F(Robustness, AHugeErrorPageCostsNeitherLogNorMemory) {
  cloud_->FailEndpoint(sim::HeaterEndpoint::kState, 500, std::string(8u << 20, '\xff'));
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(WaitForLog("[cut, 8388608 bytes in all]"));

  long peak_kib = -1;
  std::ifstream status("/proc/" + std::to_string(adax_->Pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  ASSERT_GT(peak_kib, 0);
  std::printf("[ figure   ] peak RSS after an 8 MiB error page: %ld KiB\n", peak_kib);
  // A sanitizer's shadow memory and quarantine, or the hub build's emulator,
  // are counted in the process's peak too: the bound holds for a plain build.
#if !defined(__arm__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_kib, 64 * 1024);
#endif

  std::size_t longest = 0;
  std::istringstream log(adax_->Stderr());
  for (std::string line; std::getline(log, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 4096u);
  EXPECT_NE(adax_->Stderr().find("[cut, 8388608 bytes in all]"), std::string::npos);
}

// An unknown scheme is named with the URI and the schemes accepted before
// any connection is tried, and the status is that of a configuration that
// can never work.
TEST_F(Robustness, AnUnknownBrokerUriSchemeEndsWithTheConfigurationStatus) {
  const std::string uri = "http://127.0.0.1:" + std::to_string(broker_->Port());
  UseBrokerUri(uri);
  StartAdapter();
  auto status = adax_->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 78);
  const std::string log = adax_->Stderr();
  const auto fatal = log.find("<main> unusable broker URI");
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_NE(log.find(uri, fatal), std::string::npos) << log;
  EXPECT_NE(log.find("the schemes accepted are tcp://, mqtt://", fatal), std::string::npos) << log;
  EXPECT_EQ(log.find("Connecting to MQTT broker"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
