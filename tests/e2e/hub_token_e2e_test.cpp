// The real adax on a hub whose partner proxy stops taking the hub token: the
// cloud bridge is asked for it again, the refused work lands with the new
// token and the work after it carries it; while no token is taken the app's
// state report says so, and a bridge that does not answer is asked again
// only at the pace.

#include <algorithm>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

std::vector<std::string> Bearers(const std::vector<sim::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Header("Authorization").value_or(""));
  return out;
}

json States(const std::string& error_text, const std::string& error_code) {
  return json{{"app", "RUNNING"},        {"connection", "CONNECTED"},     {"config", "CONFIGURED"},
              {"auth", "AUTHENTICATED"}, {"last_error_text", error_text}, {"last_error_code", error_code}};
}

// The refusal's status (401, 403).
class HubTokenRefused : public Hub, public ::testing::WithParamInterface<int> {};

TEST_P(HubTokenRefused, TheTokenIsFetchedAfreshAndSetPointsAndPollsGoOnWithIt) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  Login();
  ASSERT_TRUE(WaitForLog("<poller> starting poller"));
  Settle();
  ASSERT_EQ(bridge_->Requests().size(), 1u);

  // The partner proxy takes only a second token from now on, and the bridge
  // hands it out.
  cloud_->SetHubToken("hub-token-2", GetParam());
  bridge_->SetOptions({.token = "hub-token-2"});
  cloud_->ClearRequests();
  recorder_->Clear();

  Send(DeviceTopic("cmd", "thermostat", "4003"), "thermostat", "cmd.setpoint.set", "str_map",
       json{{"type", "heat"}, {"temp", "23.5"}, {"unit", "C"}});
  auto setpoints = WaitFor(DeviceTopic("evt", "thermostat", "4003"), "evt.setpoint.report");
  ASSERT_EQ(setpoints.size(), 1u);
  EXPECT_EQ(setpoints[0]["val"]["temp"], "23.500000");
  EXPECT_EQ(Bearers(cloud_->RequestsTo(sim::HeaterEndpoint::kControl)),
            (std::vector<std::string>{"Bearer hub-token", "Bearer hub-token-2"}));
  EXPECT_EQ(cloud_->Scenario().users[0].homes[0].rooms[1].target_temperature, 2350);
  EXPECT_EQ(bridge_->Requests().size(), 2u);

  // The new token was taken: nothing to report.
  auto state = ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["val"], States("", ""));

  // The next poll: a new login starts the poller, which polls at once.
  const std::string logout = SendApp("cmd.auth.logout", "null", nullptr);
  ASSERT_TRUE(ReplyTo(logout, "evt.pd7.response").has_value());
  cloud_->ClearRequests();
  Login();
  Settle();
  const auto polls = cloud_->RequestsTo(sim::HeaterEndpoint::kState);
  ASSERT_EQ(polls.size(), 2u);  // the login's and the poller's
  EXPECT_EQ(Bearers(polls), (std::vector<std::string>(2, "Bearer hub-token-2")));
  EXPECT_EQ(bridge_->Requests().size(), 2u);
  const std::string log = adax_->Stderr();
  EXPECT_EQ(Occurrences(log, "<poller> loading Adax state"), 2u);
  EXPECT_EQ(Occurrences(log, "<poller> getting state"), 0u);
  EXPECT_EQ(Occurrences(log, "heater cloud error"), 0u);
  // One line per request the bridge got.
  EXPECT_EQ(Occurrences(log, "token loader: asking the cloud bridge for the hub token"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Status, HubTokenRefused, ::testing::Values(401, 403));

// The bridge does not answer the first ask: the adapter goes on with the old
// token, the state report (and the configuration report) say "hub token
// refused" with the four states as they were, and the bridge is asked again
// only a minute after that ask, however many calls are refused meanwhile.
// The ask that brings a token taken ends the error.
TEST_F(Hub, WhileTheHubTokenIsRefusedTheStateSaysSoAndTheBridgeIsAskedAtThePace) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));
  Settle();

  cloud_->SetHubToken("hub-token-2");
  bridge_->SetOptions({.mode = sim::BridgeMode::kSilent});
  SendApp("cmd.system.sync", "null", nullptr);
  ASSERT_TRUE(WaitForLog("<client> heater cloud error begins: hub token refused", 30s));
  ASSERT_EQ(bridge_->Requests().size(), 2u);

  const json refused = States("hub token refused", "HUB_TOKEN_REFUSED");
  auto state = ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["val"], refused);
  auto config = ReplyTo(SendApp("cmd.config.extended_set", "object", json{{"poll_time_min", "5"}}),
                        "evt.app.config_report");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["val"]["app_state"], refused);

  // From now on the bridge hands out the token the partner proxy takes.
  bridge_->SetOptions({.token = "hub-token-2"});
  std::size_t refused_syncs = 0;
  bool synced = false;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (!synced && std::chrono::steady_clock::now() < deadline) {
    const std::string uid = SendApp("cmd.system.sync", "null", nullptr);
    Settle();  // the sync is over, answered or not
    synced = !Select(recorder_->Messages(), kReplyTopic, "evt.app.config_action_report", uid).empty();
    if (!synced) {
      ++refused_syncs;
      // Spaces the syncs out; nothing waits on it.
      std::this_thread::sleep_for(2s);
    }
  }
  ASSERT_TRUE(synced) << "no sync landed";
  const auto asked = bridge_->RequestTimes();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[2] - asked[1], 60s);
  EXPECT_GE(refused_syncs, 1u);

  state = ReplyTo(SendApp("cmd.app.get_state", "null", nullptr), "evt.app.state_report");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["val"], States("", ""));
  const std::string log = adax_->Stderr();
  EXPECT_EQ(Occurrences(log, "<client> heater cloud error begins: hub token refused"), 1u);
  EXPECT_EQ(Occurrences(log, "<client> heater cloud error ends: hub token refused"), 1u);
  EXPECT_EQ(Occurrences(log, "token loader: asking the cloud bridge for the hub token"), 3u);
}

}  // namespace
}  // namespace e2e
