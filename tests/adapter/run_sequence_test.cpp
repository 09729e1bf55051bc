// The run sequence's fatal exits, with short retry schedules; and a hub
// without a network yet: the states of the stored login during the internet
// wait, and the first poll once a network appears, before or after the wait
// gave up (the network is the internet check's interface listing and a gate
// in front of the fake heater cloud).

#include "adapter/run_sequence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include <filesystem>
#include <string>

#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "bus/message.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "sim/cloud_bridge.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/tcp_gate.hpp"
#include "sim/work_dir.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/memory_sink.hpp"

namespace adapter {
namespace {

using namespace std::chrono_literals;

class RunSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child forks from here and runs only the sequence; a re-executed child
    // would start a broker of its own that outlives it.
    GTEST_FLAG_SET(death_test_style, "fast");
  }

  std::unique_ptr<Service> ConfigFor(const std::string& uri) {
    const std::string defaults =
        R"({"mqtt_server_uri":")" + uri + R"(","mqtt_client_id_prefix":"adax","log_level":"info"})";
    test_support::write_file(dir_ / "defaults/config.json", defaults);
    auto svc = NewConfigService(dir_.string());
    EXPECT_TRUE(svc.ok());
    return std::move(*svc);
  }

  test_support::TempDir temp_{"adax-run"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST(ClientID, IsThePrefixAndFiveHexDigits) {
  auto well_formed = [](const std::string& id) {
    return id.size() == 10 && id.starts_with("adax_") &&
           id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
  };
  std::string a = MakeClientID("adax");
  std::string b = MakeClientID("adax");
  EXPECT_TRUE(well_formed(a)) << a;
  EXPECT_TRUE(well_formed(b)) << b;
}

TEST_F(RunSequence, EndsWithStatusOneWhenNoBrokerAnswers) {
  auto config = ConfigFor("tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort()));
  RunOptions options;
  options.transport.start_fail_retry_count = 3;
  options.transport.retry_sleep_unit = 10ms;
  options.transport.connect_timeout = 2s;
  EXPECT_EXIT(adapter::Run(*config, options), ::testing::ExitedWithCode(1), "<main> could not start the MQTT transport");
}

TEST_F(RunSequence, EndsWithStatusOneWithoutAHubToken) {
  sim::Broker broker;  // no cloud bridge answers
  auto config = ConfigFor(broker.Uri());
  RunOptions options;
  options.token_attempts = 2;
  options.token_retry_delay = 50ms;
  options.token_request_timeout = 300ms;
  EXPECT_EXIT(adapter::Run(*config, options), ::testing::ExitedWithCode(1), "<main> could not get hub token");
}

// The adapter's crash path: the crash line names the adapter, for a direct
// crash, a failing thread body and an exception nobody catches alike.
TEST(AdapterCrashPathDeathTest, LogsTheAdaptersCrashLine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* name;
    void (*run)();
    const char* line;
  } cases[] = {
      {"crash", [] { base::Crash("disk on fire"); }, "<main> adax crashed with error: disk on fire"},
      {"thread body",
       [] {
         std::jthread t([] { base::RunGuarded("<poller>", [] { throw std::runtime_error("tick failed"); }); });
       },
       "<main> adax crashed with error: tick failed"},
      {"uncaught", [] { std::jthread t([] { throw std::logic_error("stray failure"); }); },
       "<main> adax crashed with error: stray failure"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InstallCrashPath();
          c.run();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.line))
        << c.name;
  }
}

// The run sequence in this process, on a hub whose network the test brings
// up: until then the internet check lists only loopback and the gate in
// front of the heater cloud refuses every connection.
class RunSequenceWithoutNetwork : public ::testing::Test {
 protected:
  static constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
  static constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:hubtest/ad:1";

  void SetUp() override {
    sink_ = std::make_shared<test_support::MemorySink>();
    base::logging::SetSink(sink_);
    base::logging::SetLevel(base::logging::Level::kDebug);
    cloud_.SetHubToken("hub-token");
    gate_.Close();
    ASSERT_TRUE(sim::WriteWorkDir(dir_, std::filesystem::path(ADAX_SOURCE_DIR) / "defaults",
                                  {{"mqtt_server_uri", broker_.Uri()}}, "h1")
                    .ok());
    const std::string gated = "http://127.0.0.1:" + std::to_string(gate_.Port());
    ::setenv("ADAX_HUB_INFO_PATH", sim::HubInfoPath(dir_).c_str(), 1);
    ::setenv("ADAX_PARTNER_API_URL", gated.c_str(), 1);
    ::setenv("ADAX_HEATER_API_URL", gated.c_str(), 1);
    options_.internet_check = bus::SystemCheck("localhost", [up = network_up_] {
      std::vector<bus::NetInterface> ifs{{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}};
      if (up->load()) ifs.push_back({"eth0", IFF_UP | IFF_BROADCAST, {"192.168.1.20/24"}});
      return base::Result<std::vector<bus::NetInterface>>(ifs);
    }, 10ms);
  }
  void TearDown() override {
    stop_.request_stop();
    if (run_.joinable()) run_.join();
    // The tests after this one in the same program see the built-in addresses.
    for (const char* name : {"ADAX_HUB_INFO_PATH", "ADAX_PARTNER_API_URL", "ADAX_HEATER_API_URL"}) ::unsetenv(name);
    base::logging::SetLevel(base::logging::Level::kInfo);
    base::logging::SetSink(nullptr);
  }

  void StartRun(bool stored_user) {
    if (stored_user) test_support::write_file(dir_ / "data/config.json", R"({"user":1001})");
    auto svc = NewConfigService(dir_.string());
    ASSERT_TRUE(svc.ok());
    config_ = std::move(*svc);
    run_ = std::jthread([this] { adapter::Run(*config_, options_, stop_.get_token()); });
  }

  // The network comes up: the heater cloud can be reached, then the check sees it.
  void BringNetworkUp() {
    gate_.Open();
    network_up_->store(true);
  }

  nlohmann::json GetState() {
    const std::string uid = bus::NewUuid();
    const nlohmann::json msg{{"type", "cmd.app.get_state"}, {"serv", "adax"}, {"val_t", "null"}, {"val", nullptr},
                             {"props", nullptr}, {"tags", nullptr}, {"ver", "1"}, {"uid", uid},
                             {"src", "hubtest"}, {"resp_to", kReplyTopic}, {"ctime", "2026-12-15T08:00:00Z"}};
    recorder_.Publish(kAdapterCmd, msg.dump());
    nlohmann::json reply;
    recorder_.WaitFor(
        [&](const std::vector<sim::Recorded>& all) {
          for (const auto& r : all) {
            if (r.topic != kReplyTopic || r.payload.find(uid) == std::string::npos) continue;
            reply = nlohmann::json::parse(r.payload, nullptr, false);
            return true;
          }
          return false;
        },
        20s);
    return reply;
  }

  bool Logged(const std::string& text) {
    return test_support::eventually([&] { return sink_->Contains(text); });
  }

  sim::Broker broker_;
  sim::CloudBridge bridge_{broker_.Uri()};
  sim::FakeHeaterCloud cloud_{sim::FakeHeaterCloud::DefaultScenario()};
  sim::TcpGate gate_{static_cast<std::uint16_t>(cloud_.Port())};
  sim::BusRecorder recorder_{broker_.Uri()};
  test_support::TempDir temp_{"adax-run-offline"};
  const std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<std::atomic<bool>> network_up_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<test_support::MemorySink> sink_;
  RunOptions options_;
  std::unique_ptr<Service> config_;
  std::stop_source stop_;
  std::jthread run_;  // last: joined before what it uses goes
};

// While the check waits (a minute), the app commands answer with the states
// the stored login gives, or those of no login; nothing is polled yet. The
// network that comes up during the wait brings the first poll.
TEST_F(RunSequenceWithoutNetwork, StatesOfTheStoredLoginDuringTheWaitAndThePollOnceTheNetworkIsUp) {
  const struct {
    bool stored_user;
    nlohmann::json states;
  } cases[] = {
      {false,
       {{"app", "NOT_CONFIGURED"}, {"connection", "DISCONNECTED"}, {"config", "NOT_CONFIGURED"},
        {"auth", "NOT_AUTHENTICATED"}}},
      {true, {{"app", "RUNNING"}, {"connection", "CONNECTED"}, {"config", "CONFIGURED"}, {"auth", "AUTHENTICATED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_user ? "stored user" : "no user");
    stop_ = std::stop_source();
    StartRun(c.stored_user);
    // Logged once the router takes commands.
    ASSERT_TRUE(Logged(c.stored_user ? "<main> the adapter can be automatically configured"
                                     : "<main> the adapter needs to be configured"));
    const nlohmann::json reply = GetState();
    ASSERT_TRUE(reply.is_object()) << "no state report";
    EXPECT_EQ(reply.value("type", ""), "evt.app.state_report");
    for (const auto& [key, value] : c.states.items()) EXPECT_EQ(reply["val"][key], value) << key;
    EXPECT_EQ(reply["val"]["last_error_text"], "");
    EXPECT_FALSE(sink_->Contains("<main> Internet is not available"));
    EXPECT_EQ(cloud_.CountOf(sim::HeaterEndpoint::kState), 0u);

    if (c.stored_user) {
      BringNetworkUp();
      EXPECT_TRUE(cloud_.WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
      EXPECT_FALSE(sink_->Contains("<main> Internet is not available"));
    }
    stop_.request_stop();
    run_.join();
    gate_.Close();
    network_up_->store(false);
    sink_->Clear();
  }
}

// Once the wait gave up (its error line logged), the poller's start could not
// reach the cloud and waits for its retry, an hour away here: the network
// that comes up brings the configuration and the first poll within the
// check's own pace.
TEST_F(RunSequenceWithoutNetwork, ANetworkThatComesUpAfterTheWaitGaveUpBringsTheFirstPollAtOnce) {
  options_.internet_wait = 50ms;
  options_.poll_retry = 1h;
  StartRun(true);
  ASSERT_TRUE(Logged("<main> Internet is not available, the adapter might not work."));
  ASSERT_TRUE(Logged("<poller> loading configuration"));
  ASSERT_TRUE(Logged("<poller> starting poller"));
  EXPECT_EQ(GetState()["val"].value("app", ""), "RUNNING");

  BringNetworkUp();
  EXPECT_TRUE(cloud_.WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
  EXPECT_EQ(cloud_.CountOf(sim::HeaterEndpoint::kConfiguration), 1u);
  EXPECT_TRUE(Logged("<main> the internet is available"));
}

}  // namespace
}  // namespace adapter
