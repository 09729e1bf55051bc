// The real adax executable stopped by SIGTERM or SIGINT: idle, in the middle
// of a heater cloud call, and during its start-up (the first moment it takes
// the signal, before and while it loads its configuration; broker connection
// retries, hub token retries, the wait for a login). Each ends with status 0, promptly, and leaves the
// broker with a clean disconnect.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

enum class Moment {
  kProcessStart,      // as soon as the process blocks the stop signals: around the configuration load
  kIdleLoggedIn,      // running, polled once, waiting for the next tick
  kWaitingForLogin,   // no stored user: the main task waits for "RUNNING"
  kCloudCallInFlight, // the first poll's state request is held by the cloud
  kLoginCallInFlight, // a login's users request is held by the cloud (router thread)
  kBrokerRetries,     // the broker cannot be reached: connection retries run
  kTokenRequest,      // the cloud bridge does not answer: the first token request waits
  kTokenRetries,      // the cloud bridge does not answer: hub token retries run
};

struct StopCase {
  const char* name;
  Moment moment;
  int signo;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public Hub, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Whether the process has its stop signals blocked (its signal thread then
  // takes them): it prints its work directory on standard output right
  // after blocking them, before the signal thread and the configuration. The
  // process's signal mask in /proc would tell sooner, but behind an emulator
  // it is the emulator's own, which blocks signals for moments of its own.
  bool BlocksStopSignals() const { return adax_->Stdout().find("Work dir  ") != std::string::npos; }

  // The client ID the adapter announced, read from its log.
  std::string ClientID() const {
    const std::string err = adax_->Stderr();
    const std::string marker = "<main> using the [";
    auto at = err.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return err.substr(at, err.find(']', at) - at);
  }

  std::string BrokerLog() const { return read_file(broker_->LogPath()); }
};

TEST_P(StopTest, EndsWithStatusZeroPromptlyAndDisconnectsCleanly) {
  const StopCase& c = GetParam();
  switch (c.moment) {
    case Moment::kProcessStart:
      StartAdapter();
      ASSERT_TRUE(test_support::eventually([&] { return BlocksStopSignals(); }));
      break;
    case Moment::kIdleLoggedIn:
      StoreUser(kUser);
      StartAdapter();
      ASSERT_TRUE(WaitForLog("<poller> starting poller. tick interval: ["));
      break;
    case Moment::kWaitingForLogin:
      StartAdapter();
      ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
      break;
    case Moment::kCloudCallInFlight:
      StoreUser(kUser);
      cloud_->DelayEndpoint(sim::HeaterEndpoint::kState, std::chrono::minutes(5));
      StartAdapter();
      ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
      break;
    case Moment::kLoginCallInFlight:
      cloud_->DelayEndpoint(sim::HeaterEndpoint::kUsers, std::chrono::minutes(5));
      StartAdapter();
      ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
      SendApp("cmd.auth.set_tokens", "object",
              json{{"access_token", kUserToken}, {"token_type", "bearer"}, {"expires_in", 3600},
                   {"refresh_token", "r"}, {"scope", nullptr}});
      ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kUsers, 1, 20s));
      break;
    case Moment::kBrokerRetries: {
      auto written = sim::WriteWorkDir(
          dir_, std::filesystem::path(ADAX_SOURCE_DIR) / "defaults",
          {{"mqtt_server_uri", "tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort())}, {"log_level", "debug"}},
          "h1");
      ASSERT_TRUE(written.ok()) << written.error().text();
      StartAdapter();
      ASSERT_TRUE(WaitForLog("<MqttAd> Connection failed , retrying after 4 sec"));
      break;
    }
    case Moment::kTokenRequest:
      bridge_->SetOptions({.mode = sim::BridgeMode::kSilent});
      StartAdapter();
      ASSERT_TRUE(bridge_->WaitForRequests(1, 20s));
      break;
    case Moment::kTokenRetries:
      bridge_->SetOptions({.mode = sim::BridgeMode::kSilent});
      StartAdapter();
      ASSERT_TRUE(WaitForLog("token loader: CloudBridge is not responding, retrying in 10s..."));
      break;
  }

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(adax_->Pid(), c.signo), 0);
  // Bounded well above the 2 s the service manager is promised; the measured
  // figure is printed.
  std::optional<int> status = adax_->Wait(5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ figure   ] %s: signal to exit %lld ms\n", c.name, static_cast<long long>(took.count()));
  ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
  EXPECT_EQ(*status, 0);

  const std::string err = adax_->Stderr();
  EXPECT_NE(err.find(c.signo == SIGTERM ? "<main> SIGTERM received, stopping" : "<main> SIGINT received, stopping"),
            std::string::npos);
  EXPECT_NE(err.find("<main> adax stopped"), std::string::npos);
  EXPECT_EQ(err.find("crashed"), std::string::npos);

  // Never connected, or not known to have.
  if (c.moment == Moment::kBrokerRetries || c.moment == Moment::kProcessStart) return;
  // Mosquitto tells a DISCONNECT ("disconnected.") from a dropped socket
  // ("closed its connection.") and from a silent client ("exceeded timeout").
  const std::string id = ClientID();
  ASSERT_FALSE(id.empty());
  std::vector<std::string> clients{id};
  if (c.moment == Moment::kTokenRequest || c.moment == Moment::kTokenRetries) {
    clients.push_back(id + "_hub_token_loader");
  }
  // The broker writes its line once it has read the packet: wait for it.
  for (const auto& client : clients) {
    const std::string clean = "Client " + client + " disconnected.";
    test_support::eventually([&] { return BrokerLog().find(clean) != std::string::npos; }, 5s, 20ms);
    const std::string log = BrokerLog();
    EXPECT_NE(log.find(clean), std::string::npos) << log;
    EXPECT_EQ(log.find("Client " + client + " closed its connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("Client " + client + " has exceeded timeout"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(StopCase{"ProcessStartSigterm", Moment::kProcessStart, SIGTERM},
                                           StopCase{"IdleSigterm", Moment::kIdleLoggedIn, SIGTERM},
                                           StopCase{"IdleSigint", Moment::kIdleLoggedIn, SIGINT},
                                           StopCase{"WaitingForLoginSigterm", Moment::kWaitingForLogin, SIGTERM},
                                           StopCase{"CloudCallSigterm", Moment::kCloudCallInFlight, SIGTERM},
                                           StopCase{"LoginCallSigint", Moment::kLoginCallInFlight, SIGINT},
                                           StopCase{"BrokerRetriesSigterm", Moment::kBrokerRetries, SIGTERM},
                                           StopCase{"TokenRequestSigterm", Moment::kTokenRequest, SIGTERM},
                                           StopCase{"TokenRetriesSigterm", Moment::kTokenRetries, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
