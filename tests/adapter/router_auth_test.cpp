// Login and logout through the router on a real broker against the fake
// heater cloud, and the login addresses written into the manifest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "adapter/router.hpp"
#include "cloud/urls.hpp"
#include "router_fixture.hpp"

namespace routertest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using sim::HeaterEndpoint;

// Sends login and logout commands over the bus and checks their effects: the messages published,
// the lifecycle events, the stored configuration, the requests that reached the fake cloud and the
// calls made to the poller. The tests subscribe to events before sending, then usually drain the
// router before reading, because commands are handled on other threads. Events takes what is
// already in the channel and does not wait, so calling it before the drain could miss late
// changes. The parameterised tests at the end call the router directly to fill in a manifest's
// login addresses.
std::vector<std::string> Events(const lifecycle::SystemEventChannel& ch) {
  std::vector<std::string> out;
  while (auto e = ch->TryPop()) out.push_back(e->Type + "=" + e->State);
  return out;
}

TEST_F(RouterTest, LoginAnnouncesTheHeatersReportsEveryValueAndStartsThePoller) {
  auto events = lifecycle_->Subscribe("test", 20);
  const std::string uid =
      Send("cmd.auth.set_tokens", "object",
           {{"access_token", kOAuthToken}, {"token_type", "bearer"}, {"expires_in", 3600}, {"refresh_token", "r"}});
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  // The auth report goes out ahead of the nine value reports, so its arrival does not mean the
  // login is finished. Drain waits for the rest.
  Drain();

  // What went out, in order: three inclusion reports, the auth report, then
  // the first processing's nine reports.
  const auto published = Published();
  // Stops the test on a wrong count, because the checks below index into the list.
  ASSERT_EQ(published.size(), 3u + 1u + 9u);
  const std::vector<std::pair<std::string, std::string>> heaters = {
      {"4001", "Living room window"}, {"4002", "Living room door"}, {"4003", "Bedroom"}};
  for (std::size_t i = 0; i < heaters.size(); ++i) {
    SCOPED_TRACE(heaters[i].first);
    EXPECT_EQ(published[i].topic, kEvtTopic);
    const Json j = Json::parse(published[i].payload);
    EXPECT_EQ(j["type"], "evt.thing.inclusion_report");
    EXPECT_EQ(j["serv"], "adax");
    // Inclusion reports carry no correlation id; the auth report below is the message tied to the
    // command's uid.
    EXPECT_EQ(j["corid"], "");
    EXPECT_EQ(j["val"]["address"], heaters[i].first);
    EXPECT_EQ(j["val"]["product_name"], heaters[i].second);
  }
  EXPECT_EQ(published[3].topic, kRespTopic);
  const Json auth = Json::parse(published[3].payload);
  EXPECT_EQ(auth["type"], "evt.auth.status_report");
  EXPECT_EQ(auth["corid"], uid);
  EXPECT_EQ(auth["val"], Json::parse(R"({"status":"AUTHENTICATED","error_text":"","error_code":""})"));

  // The order of the value reports is left open. Thirteen messages less the first four leave nine,
  // and nine distinct topics are expected, so equal sets also prove exactly one report per heater
  // and service.
  std::set<std::string> report_topics;
  for (std::size_t i = 4; i < published.size(); ++i) report_topics.insert(published[i].topic);
  std::set<std::string> expected_topics;
  for (const auto& [id, name] : heaters) {
    for (const char* service : {"sensor_temp", "thermostat", "meter_elec"}) {
      expected_topics.insert(DeviceTopic("evt", service, id));
    }
  }
  EXPECT_EQ(report_topics, expected_topics);
  EXPECT_EQ(On(DeviceTopic("evt", "sensor_temp", "4002")).at(0)["val"], 21.5);
  // The setpoint temperature travels as text with six decimals, while the sensor and meter values
  // are plain numbers.
  EXPECT_EQ(On(DeviceTopic("evt", "thermostat", "4003")).at(0)["val"]["temp"], "18.000000");
  EXPECT_EQ(On(DeviceTopic("evt", "meter_elec", "4002")).at(0)["val"], 2.5);

  EXPECT_THAT(Events(events), ElementsAre("CONFIG_STATE=CONFIGURED", "AUTH_STATE=AUTHENTICATED",
                                          "CONN_STATE=CONNECTED", "APP_STATE=RUNNING"));
  EXPECT_THAT(poller_.Calls(), ElementsAre("Start"));

  // The cloud was asked with the user's token, then for the user's homes.
  const auto users = cloud_.RequestsTo(HeaterEndpoint::kUsers);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Header("Authorization"), "Bearer " + std::string(kOAuthToken));
  ASSERT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 1u);
  EXPECT_EQ(cloud_.RequestsTo(HeaterEndpoint::kState).at(0).body,
            R"({"userIds":[1001],"withTemperatures":true,"withPowerUsage":true})");

  // The user, the configuration and the state are persisted.
  const Json stored = dir_.ReadJson("data/config.json");
  EXPECT_EQ(stored["user"], kUser);
  EXPECT_EQ(stored["configuration"]["users"][0]["id"], kUser);
  EXPECT_EQ(stored["state"]["users"][0]["homes"][0]["rooms"][1]["temperature"], 1900);
}

// A login that fails stores nothing: the login stored before (a user, or
// none) stays, with the four states a start on that work directory sets and
// its polling; every failure after the token was read is answered
// "NOT_AUTHENTICATED". A blank or unsafe token is only answered.
TEST_F(RouterTest, FailedLoginsKeepTheStoredLoginWithItsStatesAndPolling) {
  struct Case {
    const char* name;
    const char* val_t;
    Json val;
    std::function<void(sim::FakeHeaterCloud&)> arrange;
    bool invalid_credentials;  // answered "ERROR", no state set
    std::size_t users_calls;   // requests to the users endpoint
    const char* log;
    const char* raw = nullptr;  // the "val" as sent, in place of `val`, when given
  };
  const Json not_authenticated = Json::parse(R"({"status":"NOT_AUTHENTICATED","error_text":"","error_code":""})");
  const Json invalid = Json::parse(R"({"status":"ERROR","error_text":"Invalid credentials","error_code":""})");
  const std::vector<std::string> running = {"CONFIG_STATE=CONFIGURED", "AUTH_STATE=AUTHENTICATED",
                                            "CONN_STATE=CONNECTED", "APP_STATE=RUNNING"};
  const std::vector<std::string> waiting = {"CONFIG_STATE=NOT_CONFIGURED", "AUTH_STATE=NOT_AUTHENTICATED",
                                            "CONN_STATE=DISCONNECTED", "APP_STATE=NOT_CONFIGURED"};
  const Json token = {{"access_token", kOAuthToken}};
  auto nothing = [](sim::FakeHeaterCloud&) {};
  sim::HeaterScenario two_users = sim::FakeHeaterCloud::DefaultScenario();
  two_users.users.push_back(two_users.users[0]);

  const std::vector<Case> cases = {
      {"value a text", "string", kOAuthToken, nothing, false, 0, "<QUIBRouter> parsing OAuth2TokenResponse message"},
      {"token a number", "object", {{"access_token", 5}}, nothing, false, 0,
       "<QUIBRouter> parsing OAuth2TokenResponse message"},
      // An "object" value is kept as it came; what is not a token set is
      // answered as such, never dropped.
      {"trailing comma", "object", nullptr, nothing, false, 0, "<QUIBRouter> parsing OAuth2TokenResponse message",
       R"({"access_token":"oauth-token",})"},
      {"number beyond a double", "object", nullptr, nothing, false, 0,
       "<QUIBRouter> parsing OAuth2TokenResponse message", R"({"access_token":"oauth-token","expires_in":1e400})"},
      {"plain text", "object", "oauth-token", nothing, false, 0, "<QUIBRouter> parsing OAuth2TokenResponse message"},
      {"text holding escaped JSON", "object", R"({"access_token":"oauth-token"})", nothing, false, 0,
       "<QUIBRouter> parsing OAuth2TokenResponse message"},
      {"token of Unicode white space", "object", {{"access_token", "\xc2\xa0\xe3\x80\x80\xe2\x80\x83\xe2\x80\xa8"}},
       nothing, true, 0, ""},
      {"blank token", "object", {{"access_token", "   "}}, nothing, true, 0, ""},
      {"no token", "object", Json::object(), nothing, true, 0, ""},
      {"token with a line break", "object", {{"access_token", "tok\r\nX-Injected: 1"}}, nothing, true, 0, ""},
      {"token with a NUL", "object", {{"access_token", std::string("tok\0en", 6)}}, nothing, true, 0, ""},
      {"unknown token", "object", {{"access_token", "stranger"}}, nothing, false, 1, "<QUIBRouter> fetching user ID"},
      {"users endpoint down", "object", token,
       [](sim::FakeHeaterCloud& c) { c.FailEndpoint(HeaterEndpoint::kUsers, 503, "down"); }, false, 1,
       "<QUIBRouter> fetching user ID"},
      {"a users answer naming user 0", "object", {{"access_token", "zero"}},
       [](sim::FakeHeaterCloud& c) { c.AddOAuthToken("zero", 0); }, false, 1, "the heater cloud named no user"},
      {"configuration fails", "object", token,
       [](sim::FakeHeaterCloud& c) { c.FailEndpoint(HeaterEndpoint::kConfiguration, 500, "oops"); }, false, 1,
       "<QUIBRouter> getting configuration"},
      {"configuration no JSON", "object", token,
       [](sim::FakeHeaterCloud& c) {
         c.SetFault(HeaterEndpoint::kConfiguration, sim::Fault{200, "<html>", "text/html"});
       },
       false, 1, "<QUIBRouter> getting configuration"},
      {"configuration of two users", "object", token, [&](sim::FakeHeaterCloud& c) { c.SetScenario(two_users); },
       false, 1, "invalid configuration: &{Users:[{ID:1001 Status:active Homes:[{ID:2001 Name:Home Rooms:[{ID:3001"},
      {"state fails", "object", token,
       [](sim::FakeHeaterCloud& c) { c.FailEndpoint(HeaterEndpoint::kState, 500, "oops"); }, false, 1,
       "<QUIBRouter> getting state"},
  };
  for (const std::int32_t stored : {55, -1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", stored user " + std::to_string(stored));
      cloud_.ClearFaults();
      cloud_.SetScenario(sim::FakeHeaterCloud::DefaultScenario());
      c.arrange(cloud_);
      cloud_.ClearRequests();
      ASSERT_TRUE(config_->SetUserID(stored).ok());
      const std::string stored_file = test_support::read_file(dir_.path() / "data/config.json");
      router_.reset();
      lifecycle_ = lifecycle::New();
      lifecycle_->SetConfigState(lifecycle::kConfigInProgress);  // not yet the state of a failure
      router_ = adapter::NewFromQuibRouter(*inbound_, published_, *lifecycle_, *config_, *client_, *processor_,
                                           poller_, Environment());
      router_->Start();
      auto events = lifecycle_->Subscribe("test", 20);
      published_.Clear();
      sink_->Clear();
      const std::size_t poller_calls = poller_.Calls().size();

      std::string uid = "raw-" + std::string(c.name);
      if (c.raw != nullptr) {
        DeliverRaw(kCmdTopic, R"({"type":"cmd.auth.set_tokens","serv":"adax","val_t":"object","val":)" +
                                  std::string(c.raw) + R"(,"uid":")" + uid + R"(","resp_to":")" + kRespTopic + "\"}");
      } else {
        uid = Send("cmd.auth.set_tokens", c.val_t, c.val);
      }
      Drain();

      const auto replies = On(kRespTopic, "evt.auth.status_report");
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0]["val"], c.invalid_credentials ? invalid : not_authenticated);
      EXPECT_EQ(replies[0]["corid"], uid);
      EXPECT_THAT(On(kEvtTopic), IsEmpty());
      const std::vector<std::string> states = c.invalid_credentials ? std::vector<std::string>{}
                                              : stored >= 1           ? running
                                                                      : waiting;
      EXPECT_EQ(Events(events), states);
      EXPECT_EQ(config_->GetUserID(), stored);
      EXPECT_EQ(test_support::read_file(dir_.path() / "data/config.json"), stored_file) << "something was stored";
      EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kUsers), c.users_calls);
      const auto calls = poller_.Calls();
      const std::vector<std::string> started(calls.begin() + static_cast<std::ptrdiff_t>(poller_calls), calls.end());
      if (!c.invalid_credentials && stored >= 1) {
        EXPECT_THAT(started, ElementsAre("Start"));
      } else {
        EXPECT_THAT(started, IsEmpty());
      }
      if (*c.log) {
        EXPECT_TRUE(sink_->Contains(c.log)) << c.log;
      }
    }
  }
}

// With no resp_to in the command, the auth report falls back to the adapter's event topic instead
// of being lost.
TEST_F(RouterTest, LoginWithoutReplyTopicReportsOnTheEventTopic) {
  Send("cmd.auth.set_tokens", "object", {{"access_token", ""}}, false);
  ASSERT_TRUE(WaitFor(kEvtTopic, 1));
  EXPECT_EQ(On(kEvtTopic).at(0)["val"]["status"], "ERROR");
}

TEST_F(RouterTest, LogoutWithdrawsTheHeatersRepliesAndThenForgetsTheUser) {
  StoreScenario();
  // Any value other than the default works; 12 shows that the logout really puts back 5.
  ASSERT_TRUE(config_->SetPollTimeMin(12).ok());
  // Moves the states away from their logged-out values before subscribing, so the list below holds
  // only what the logout changes.
  lifecycle_->SetAppState(lifecycle::kAppRunning);
  lifecycle_->SetConfigState(lifecycle::kConfigConfigured);
  auto events = lifecycle_->Subscribe("test", 20);

  const std::string uid = Send("cmd.auth.logout", "null", nullptr);
  ASSERT_TRUE(WaitFor(kRespTopic, 1));
  Drain();

  const auto published = Published();
  // Three exclusion reports, one for each heater, and then the reply.
  ASSERT_EQ(published.size(), 4u);
  const char* ids[] = {"4001", "4002", "4003"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(published[i].topic, kEvtTopic);
    const Json j = Json::parse(published[i].payload);
    EXPECT_EQ(j["type"], "evt.thing.exclusion_report");
    EXPECT_EQ(j["val"], Json({{"address", ids[i]}}));
    EXPECT_EQ(j["corid"], uid);
  }
  EXPECT_EQ(published[3].topic, kRespTopic);
  const Json reply = Json::parse(published[3].payload);
  EXPECT_EQ(reply["type"], "evt.pd7.response");
  EXPECT_EQ(reply["serv"], "tessaran");
  EXPECT_EQ(reply["corid"], uid);
  // Searches the raw payload because comparing parsed objects would ignore key order, and errors
  // must come before success.
  EXPECT_EQ(published[3].payload.find(R"("val":{"errors":null,"success":true})") != std::string::npos, true)
      << published[3].payload;

  const Json stored = dir_.ReadJson("data/config.json");
  EXPECT_EQ(stored["user"], -1);
  EXPECT_EQ(stored["poll_time_min"], "5");
  // The lists end up null rather than empty. The keys must still exist, since operator[] on a
  // const json does not add a missing one.
  EXPECT_TRUE(stored["configuration"]["users"].is_null());
  EXPECT_TRUE(stored["state"]["users"].is_null());
  EXPECT_THAT(Events(events), ElementsAre("CONFIG_STATE=NOT_CONFIGURED", "AUTH_STATE=NOT_AUTHENTICATED",
                                          "CONN_STATE=DISCONNECTED", "APP_STATE=NOT_CONFIGURED"));
  EXPECT_THAT(poller_.Calls(), ElementsAre("Stop"));
}

// Nothing is stored here, so there are no heaters to withdraw, and without resp_to the reply is
// dropped with a log line, unlike a login's report. The user, the app state and the poller are
// reset all the same.
TEST_F(RouterTest, LogoutWithoutUserOrReplyTopicStillResets) {
  lifecycle_->SetAppState(lifecycle::kAppRunning);
  Send("cmd.auth.logout", "null", nullptr, false);
  Drain();
  EXPECT_THAT(Published(), IsEmpty());
  EXPECT_TRUE(sink_->Contains("<QUIBRouter> invalid configuration. skipping"));
  EXPECT_TRUE(sink_->Contains("Could not respond to wanted request"));
  EXPECT_EQ(config_->GetUserID(), -1);
  EXPECT_EQ(lifecycle_->AppState(), lifecycle::kAppNotConfigured);
  EXPECT_THAT(poller_.Calls(), ElementsAre("Stop"));
}

// ---- the manifest's login addresses ----

class RouterEnvironmentTest : public RouterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // SetUp reads this when it builds the router. The object is fully constructed by then, so the
  // override is the one called.
  std::string Environment() const override { return GetParam(); }
};

// Addresses and client id follow different rules. Only exactly "beta" selects the beta addresses,
// and only exactly "prod" selects the production client, so "staging", "Beta" and the empty name
// get production addresses with the test client.
TEST_P(RouterEnvironmentTest, LoginAddressesFollowTheHubEnvironment) {
  const std::string env = GetParam();
  const bool beta = env == "beta";
  const std::string partner = cloud::PartnerApiBaseURL(beta ? "beta" : "prod");
  const std::string web = adapter::StaticWebBaseURL(beta ? "beta" : "prod");
  // If the two environments shared an address, the comparisons below could not tell which one was
  // chosen.
  ASSERT_NE(cloud::PartnerApiBaseURL("beta"), cloud::PartnerApiBaseURL("prod"));
  ASSERT_NE(adapter::StaticWebBaseURL("beta"), adapter::StaticWebBaseURL("prod"));

  manifest::Manifest m = manifest::New();
  // These three fields are filled beforehand to show that augmentAppAuth leaves them as they were.
  m.Auth.Type = "oauth2_code_grant";
  m.Auth.Secret = "kept";
  m.Auth.PartnerID = "kept too";
  router_->augmentAppAuth(m);

  EXPECT_EQ(m.Auth.AuthEndpoint, partner + "/api/edge/proxy/custom/auth-code");
  EXPECT_EQ(m.Auth.RedirectURL, web + "/playground_oauth_callback");
  // Only an environment of exactly "prod" gets the production client.
  EXPECT_EQ(m.Auth.ClientID, env == "prod" ? "velmora-api" : "velmora-api-test");
  EXPECT_EQ(m.Auth.Type, "oauth2_code_grant");
  EXPECT_EQ(m.Auth.Secret, "kept");
  EXPECT_EQ(m.Auth.PartnerID, "kept too");

  // The state must be exactly 32 lowercase hex digits, and the redirect is expected as plain text,
  // not percent-encoded.
  const std::regex page("(.*)\\?state=([0-9a-f]{32})&response_type=code&redirect=(.*)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(m.Auth.CodeGrantLoginPageURL, parts, page)) << m.Auth.CodeGrantLoginPageURL;
  EXPECT_EQ(parts[1], cloud::HeaterApiBaseURL() + "/sheater-client-api/remote_api_login.jsp");
  EXPECT_EQ(parts[3], m.Auth.RedirectURL);

  // Every manifest gets a state of its own.
  const std::string first_state = parts[2];
  // This call rewrites the string that parts points into, which is why the first state was copied
  // out before it.
  router_->augmentAppAuth(m);
  ASSERT_TRUE(std::regex_match(m.Auth.CodeGrantLoginPageURL, parts, page));
  EXPECT_NE(parts[2], first_state);
}

INSTANTIATE_TEST_SUITE_P(Environments, RouterEnvironmentTest,
                         ::testing::Values("prod", "beta", "staging", "", "Beta"),
                         [](const auto& info) {
                           // GoogleTest does not accept an empty test name, so the empty
                           // environment is given one.
                           return std::string(info.param).empty() ? std::string("empty") : std::string(info.param);
                         });

}  // namespace
}  // namespace routertest
