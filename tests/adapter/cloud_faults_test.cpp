// One passing heater cloud failure, for every cloud call of every phase and
// every kind of failure: the router, the real poller (a minute of 20 ms), the
// real processor and configuration service against the fake heater cloud
// behind a gate. Each row fails one call once, then asserts that a value
// changed afterwards reaches the bus, that the app state told the truth
// meanwhile and is clear after, that nothing stored was lost and that the
// router still answers.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "adapter/session_handler.hpp"
#include "router_fixture.hpp"
#include "sim/tcp_gate.hpp"
#include "support/eventually.hpp"

namespace routertest {
namespace {

using sim::HeaterEndpoint;
using test_support::eventually;

// Where the failing call is made.
enum class Phase {
  kStartConfiguration,
  kStartState,
  kPollState,
  kLoginUsers,
  kLoginConfiguration,
  kLoginState,
  kLoginPollerStart,  // the poller's own configuration call after a login
  kSyncConfiguration,
  kSyncState,
  kSetpointControl,
  kHubTokenRefresh,  // a poll's call made again with the hub token renewed after a refusal
};

// kRefreshFails is not a failure of a call: the cloud bridge's first answer to
// an ask for a new hub token is an error.
enum class Kind { k500, k503, k429, kNotJson, kTimeout, kRefusedConnection, k401, kRefreshFails };

struct PhaseRow {
  Phase phase;
  const char* name;
  HeaterEndpoint endpoint;
  int after;         // calls to the endpoint answered before the failing one
  bool stored_user;  // a login is stored (and polled) before the phase
  const char* failed_line;  // what is logged for the failure
};

// The first state call is refused with the hub token the partner proxy no
// longer takes; the call made again with the new one fails.
constexpr PhaseRow kHubTokenRefreshRow = {Phase::kHubTokenRefresh, "HubTokenRefresh", HeaterEndpoint::kState, 1, true,
                                          "<poller> getting state"};

constexpr PhaseRow kPhases[] = {
    {Phase::kStartConfiguration, "StartConfiguration", HeaterEndpoint::kConfiguration, 0, true,
     "<poller> loading configuration"},
    {Phase::kStartState, "StartState", HeaterEndpoint::kState, 0, true, "<poller> getting state"},
    {Phase::kPollState, "PollState", HeaterEndpoint::kState, 0, true, "<poller> getting state"},
    {Phase::kLoginUsers, "LoginUsers", HeaterEndpoint::kUsers, 0, false, "<QUIBRouter> fetching user ID"},
    {Phase::kLoginConfiguration, "LoginConfiguration", HeaterEndpoint::kConfiguration, 0, false,
     "<QUIBRouter> getting configuration"},
    {Phase::kLoginState, "LoginState", HeaterEndpoint::kState, 0, false, "<QUIBRouter> getting state"},
    {Phase::kLoginPollerStart, "LoginPollerStart", HeaterEndpoint::kConfiguration, 1, false,
     "<poller> loading configuration"},
    {Phase::kSyncConfiguration, "SyncConfiguration", HeaterEndpoint::kConfiguration, 0, true,
     "<QUIBRouter> getting configuration"},
    {Phase::kSyncState, "SyncState", HeaterEndpoint::kState, 0, true, "<QUIBRouter> getting state"},
    {Phase::kSetpointControl, "SetpointControl", HeaterEndpoint::kControl, 0, true, "<QUIBRouter> setting temperature"},
    kHubTokenRefreshRow,
};

void PrintTo(const PhaseRow& row, std::ostream* out) { *out << row.name; }

constexpr const char* kKindNames[] = {"500", "503", "429", "NotJson", "Timeout", "RefusedConnection", "401",
                                      "RefreshFails"};

std::string RowName(const ::testing::TestParamInfo<std::tuple<PhaseRow, Kind>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + kKindNames[static_cast<int>(std::get<1>(info.param))];
}

// The hub token the cloud bridge hands out once the partner proxy has
// stopped taking kHubToken.
constexpr char kRenewedHubToken[] = "hub-token-renewed";

constexpr auto kMinute = 20ms;  // an interval of 5 minutes lasts 100 ms
constexpr auto kCallTimeout = 300ms;

class CloudFaultTable : public ::testing::TestWithParam<std::tuple<PhaseRow, Kind>> {
 protected:
  void SetUp() override {
    base::logging::SetLevel(base::logging::Level::kInfo);
    base::logging::SetSink(sink_);
    cloud_.SetHubToken(kHubToken);
    cloud_.AddOAuthToken(kOAuthToken, kUser);
    const std::string gated = "http://127.0.0.1:" + std::to_string(gate_.Port());
    cloud::SetPartnerURLsFromBase(gated);

    auto svc = adapter::NewConfigService(dir_.path().string() + "/");
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    config_ = std::move(*svc);
    inbound_ = std::make_unique<bus::MqttTransport>("tcp://127.0.0.1:1", "adax-faults-test", "", "", true, 1, 1);
    lifecycle_ = lifecycle::New();
    // A refused hub token is asked for again at once; unless a row renews
    // it, the bridge hands out the same one, so the refused call fails as
    // refused and the next one with that token is taken.
    cloud::Client::Options options;
    options.token_fetch = [this](std::stop_token) -> base::Result<std::string> {
      std::lock_guard lk(bridge_mu_);
      ++bridge_asks_;
      if (bridge_failures_ > 0) {
        --bridge_failures_;
        return base::Error("cloud bridge: no answer");
      }
      return bridge_token_;
    };
    options.token_pace = {10ms, 10ms, 1s};
    client_ = std::make_unique<cloud::Client>(kHubToken, kCallTimeout, gated + std::string(cloud::kUsersPath),
                                              std::move(options));
    client_->Health().ReportTo(lifecycle_.get());
    processor_ = std::make_unique<cloud::StateProcessor>(*config_, published_);
    poller_ = std::make_unique<cloud::StatePoller>(*config_, *client_, *processor_, *lifecycle_, kMinute, 5ms);
    router_ = adapter::NewFromQuibRouter(*inbound_, published_, *lifecycle_, *config_, *client_, *processor_,
                                         *poller_, "prod", adapter::TargetRetry{10ms, 50ms, 1h});
    router_->Start();
  }

  void TearDown() override {
    if (action_.joinable()) action_.join();
    router_.reset();
    poller_->Stop();
    poller_.reset();
    client_->Health().ReportTo(nullptr);
    base::logging::SetSink(nullptr);
    if (HasFailure()) {
      for (const auto& e : sink_->Entries()) std::cerr << e << "\n";
    }
  }

  const PhaseRow& Row() const { return std::get<0>(GetParam()); }
  Kind FailureKind() const { return std::get<1>(GetParam()); }

  // The login a previous run left: the user, the configuration and the
  // state, with the states a start sets; the poller polls it.
  void StoreLogin() {
    StoreLoginOf(*config_, *client_);
    adapter::SetStatesOfStoredLogin(*lifecycle_, kUser);
  }

  // The failure of the row, on the call after `after` answered ones.
  void Arm() {
    if (FailureKind() == Kind::kRefreshFails) {
      std::lock_guard lk(bridge_mu_);
      bridge_failures_ = 1;
      return;
    }
    sim::Fault fault;
    fault.times = 1;
    fault.after = Row().after;
    fault.content_type = "text/plain";
    switch (FailureKind()) {
      case Kind::k500: fault.status = 500; fault.body = "down"; break;
      case Kind::k503: fault.status = 503; fault.body = "busy"; break;
      case Kind::k429:
        fault.status = 429;
        fault.body = "slow";
        fault.headers = {{"Retry-After", "1"}};
        break;
      case Kind::kNotJson: fault.status = 200; fault.body = "<html>"; fault.content_type = "text/html"; break;
      case Kind::kTimeout: fault.delay = 3 * kCallTimeout; break;
      case Kind::kRefusedConnection: fault.hold = true; break;  // cut by the gate once it is there
      case Kind::k401: fault.status = 401; fault.body = "{}"; fault.content_type = "application/json"; break;
      case Kind::kRefreshFails: break;
    }
    cloud_.SetFault(Row().endpoint, std::move(fault));
  }

  // The partner proxy takes only kRenewedHubToken from now on, and the
  // bridge hands it out.
  void RenewHubToken() {
    {
      std::lock_guard lk(bridge_mu_);
      bridge_token_ = kRenewedHubToken;
    }
    cloud_.SetHubToken(kRenewedHubToken);
  }
  int BridgeAsks() {
    std::lock_guard lk(bridge_mu_);
    return bridge_asks_;
  }

  // A refused connection: the held call's connection is cut, and no
  // connection is taken until the failure is told.
  void CutWhenHeld() {
    if (FailureKind() != Kind::kRefusedConnection) return;
    ASSERT_TRUE(cloud_.WaitForRequests(Row().endpoint, static_cast<std::size_t>(Row().after) + 1, kWait));
    gate_.Close();
    cloud_.Release(Row().endpoint);
  }

  // Whether the one failure is no failure: the answer to a new target is
  // not read.
  bool HealedWithinTheCall() const {
    return FailureKind() == Kind::kNotJson && Row().endpoint == HeaterEndpoint::kControl;
  }

  std::string Login() {
    return Send("cmd.auth.set_tokens", "object", Json{{"access_token", kOAuthToken}});
  }
  std::string Send(const std::string& type, const std::string& val_t, const Json& val,
                   const std::string& serv = "adax", const std::string& topic = kCmdTopic) {
    const std::string uid = "uid-" + std::to_string(++counter_);
    Json msg = {{"type", type}, {"serv", serv}, {"val_t", val_t}, {"val", val}, {"props", nullptr},
                {"tags", nullptr}, {"ver", "1"}, {"ctime", "2024-03-05T14:07:09+01:00"}, {"uid", uid},
                {"resp_to", kRespTopic}};
    inbound_->DeliverInbound(topic, msg.dump());
    return uid;
  }
  // The reply to `uid` on the reply topic, once it is there.
  std::optional<Json> ReplyTo(const std::string& uid) {
    std::optional<Json> found;
    eventually([&] {
      for (const auto& m : published_.On(kRespTopic)) {
        Json j = Json::parse(m.payload, nullptr, false);
        if (!j.is_discarded() && j.value("corid", "") == uid) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool Reported(const std::string& topic, double value) const {
    for (const auto& m : published_.On(topic)) {
      Json j = Json::parse(m.payload, nullptr, false);
      if (!j.is_discarded() && j["val"].is_number() && j["val"].get<double>() == value) return true;
    }
    return false;
  }

  std::shared_ptr<test_support::MemorySink> sink_ = std::make_shared<test_support::MemorySink>();
  std::mutex bridge_mu_;  // guards the cloud bridge's three below
  std::string bridge_token_ = kHubToken;
  int bridge_failures_ = 0;  // asks still to fail
  int bridge_asks_ = 0;
  WorkDir dir_;
  sim::FakeHeaterCloud cloud_{sim::FakeHeaterCloud::DefaultScenario()};
  sim::TcpGate gate_{static_cast<std::uint16_t>(cloud_.Port())};
  test_support::RecordingPublisher published_;
  std::unique_ptr<adapter::Service> config_;
  std::unique_ptr<bus::MqttTransport> inbound_;
  std::unique_ptr<lifecycle::Lifecycle> lifecycle_;
  std::unique_ptr<cloud::Client> client_;
  std::unique_ptr<cloud::StateProcessor> processor_;
  std::unique_ptr<cloud::StatePoller> poller_;
  std::unique_ptr<adapter::QUIBRouter> router_;
  std::jthread action_;  // a phase whose calls run on the caller's thread
  int counter_ = 0;
};

TEST_P(CloudFaultTable, OnePassingFailureThenTheNextChangeReachesTheBus) {
  const PhaseRow& row = Row();
  const lifecycle::AppStates running{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""};
  const lifecycle::AppStates waiting{"NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED", "", ""};
  if (row.stored_user) {
    StoreLogin();
  } else {
    adapter::SetStatesOfStoredLogin(*lifecycle_, config_->GetUserID());
  }
  const bool polling_before = row.phase == Phase::kPollState || row.phase == Phase::kSyncConfiguration ||
                              row.phase == Phase::kSyncState || row.phase == Phase::kSetpointControl ||
                              row.phase == Phase::kHubTokenRefresh;
  if (polling_before) {
    poller_->Start();
    ASSERT_TRUE(eventually([&] { return cloud_.CountOf(HeaterEndpoint::kState) >= 1; }));
  }
  cloud_.ClearRequests();
  sink_->Clear();

  Arm();
  std::string login;
  switch (row.phase) {
    case Phase::kStartConfiguration:
    case Phase::kStartState:
      action_ = std::jthread([this] { poller_->Start(); });
      break;
    case Phase::kPollState:
      break;  // the next tick
    case Phase::kHubTokenRefresh:
      RenewHubToken();  // the next tick's call is refused
      break;
    case Phase::kLoginUsers:
    case Phase::kLoginConfiguration:
    case Phase::kLoginState:
    case Phase::kLoginPollerStart:
      login = Login();
      break;
    case Phase::kSyncConfiguration:
    case Phase::kSyncState:
      Send("cmd.system.sync", "null", nullptr);
      break;
    case Phase::kSetpointControl:
      Send("cmd.setpoint.set", "str_map", Json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}}, "thermostat",
           DeviceTopic("cmd", "thermostat", "4001"));
      break;
  }
  CutWhenHeld();

  // The one failure, told by its line.
  if (HealedWithinTheCall()) {
    ASSERT_TRUE(eventually([&] { return cloud_.CountOf(HeaterEndpoint::kControl) >= 1; }));
  } else {
    ASSERT_TRUE(eventually([&] { return sink_->Contains(row.failed_line); })) << row.failed_line;
  }
  const bool login_failed = !login.empty() && row.phase != Phase::kLoginPollerStart && !HealedWithinTheCall();
  if (!login.empty()) {
    auto reply = ReplyTo(login);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["val"]["status"], login_failed ? "NOT_AUTHENTICATED" : "AUTHENTICATED");
  }
  // Truthful meanwhile: one failure sets no error but a refused hub token;
  // a cloud kept out of reach until its failure was told may have failed
  // twice.
  lifecycle::AppStates during = lifecycle_->GetAllStates();
  lifecycle::AppStates expected = login_failed ? waiting : running;
  if ((FailureKind() == Kind::k401 && row.endpoint != HeaterEndpoint::kUsers) ||
      FailureKind() == Kind::kRefreshFails) {
    // A refused hub token is told at once, and the line that tells it is
    // written as the state is set. The polls go on meanwhile, so the next
    // answered call may have ended it already: then its closing line is
    // there too, written before the state was read.
    EXPECT_TRUE(eventually([&] { return sink_->Contains("<client> heater cloud error begins: hub token refused"); }));
    if (during.LastErrorText.empty()) {
      EXPECT_TRUE(sink_->Contains("<client> heater cloud error ends: hub token refused"))
          << "the refused hub token was never told in the state, or left it without a call answered";
    } else {
      expected.LastErrorText = "hub token refused";
      expected.LastErrorCode = "HUB_TOKEN_REFUSED";
    }
  }
  if (FailureKind() == Kind::kRefusedConnection && during.LastErrorText == "heater cloud unreachable") {
    expected.LastErrorText = during.LastErrorText;
    expected.LastErrorCode = during.LastErrorCode;
  }
  EXPECT_EQ(during, expected);
  gate_.Open();

  if (login_failed) {
    // The hub logs in again (inside a pause the cloud asked for, the login
    // fails at once; the hub tries again).
    ASSERT_TRUE(eventually(
        [&] {
          auto reply = ReplyTo(Login());
          return reply && (*reply)["val"]["status"] == "AUTHENTICATED";
        },
        test_support::kEventuallyTimeout, 100ms));
  }

  // A change made after the failure reaches the bus by the polls.
  ASSERT_TRUE(cloud_.SetRoomTemperature(3001, 2345));
  EXPECT_TRUE(eventually([&] { return Reported(DeviceTopic("evt", "sensor_temp", "4001"), 23.45); }));
  if (row.phase == Phase::kSetpointControl && FailureKind() == Kind::k401) {
    // A target the hub token was refused for is not tried again: the stored
    // target is reported back.
    EXPECT_TRUE(eventually([&] { return sink_->Contains("<QUIBRouter> target not set, reporting the stored target"); }));
  } else if (row.phase == Phase::kSetpointControl) {
    // The refused target is tried again until the cloud has it, and the
    // polls report it.
    EXPECT_TRUE(eventually([&] {
      for (const auto& m : published_.On(DeviceTopic("evt", "thermostat", "4001"))) {
        if (m.message.Type == "evt.setpoint.report" && m.payload.find("\"23.500000\"") != std::string::npos) return true;
      }
      return false;
    }));
  }
  EXPECT_TRUE(eventually([&] { return lifecycle_->GetAllStates() == running; }))
      << lifecycle_->GetAllStates().LastErrorText;
  if (row.phase == Phase::kHubTokenRefresh) {
    // The bridge was asked once for the renewal (twice when the first ask
    // failed): a call refused again with the new token asks nothing more.
    EXPECT_EQ(client_->HubTokenNow(), kRenewedHubToken);
    EXPECT_EQ(BridgeAsks(), FailureKind() == Kind::kRefreshFails ? 2 : 1);
    // One poll failed: the next one's refusal (after a failed renewal) was
    // made again with the new token and answered. A cloud kept out of reach
    // fails the polls meanwhile too.
    if (FailureKind() != Kind::kRefusedConnection) {
      EXPECT_FALSE(sink_->Contains(std::string(row.failed_line) + " (the same for"));
    }
  }

  // Nothing stored is lost, and the router answers.
  EXPECT_EQ(config_->GetUserID(), kUser);
  EXPECT_TRUE(config_->GetAdaxConfiguration().IsValid());
  EXPECT_EQ(config_->GetPollTimeMin(), "5");
  auto state = ReplyTo(Send("cmd.app.get_state", "null", nullptr));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["val"]["app"], "RUNNING");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CloudFaultTable,
    ::testing::Combine(::testing::ValuesIn(kPhases),
                       ::testing::Values(Kind::k500, Kind::k503, Kind::k429, Kind::kNotJson, Kind::kTimeout,
                                         Kind::kRefusedConnection, Kind::k401)),
    RowName);

// The renewal itself fails once: the poll fails as refused, and the next
// poll's refusal asks again and gets the new token.
INSTANTIATE_TEST_SUITE_P(FailedRenewal, CloudFaultTable,
                         ::testing::Combine(::testing::Values(kHubTokenRefreshRow),
                                            ::testing::Values(Kind::kRefreshFails)),
                         RowName);

}  // namespace
}  // namespace routertest
