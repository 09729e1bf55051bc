// What a restart would mend, the running adapter mends itself: after a path
// that fails on the way, the running adax and one started afresh on a copy
// of its work directory poll alike and report the same four states; and the
// poll interval in force after a logout and a new login is the stored one.

#include <filesystem>
#include <functional>
#include <string>

#include "harness.hpp"

namespace e2e {
namespace {

class HubRecovery : public Hub {
 protected:
  json States() {
    const std::string uid = SendApp("cmd.app.get_state", "null", nullptr);
    auto reply = ReplyTo(uid, "evt.app.state_report");
    EXPECT_TRUE(reply.has_value()) << "no state report";
    return reply ? (*reply)["val"] : json();
  }

  json ExtendedReport() {
    const std::string uid = SendApp("cmd.config.get_extended_report", "null", nullptr);
    auto reply = ReplyTo(uid, "evt.config.extended_report");
    EXPECT_TRUE(reply.has_value()) << "no extended report";
    return reply ? (*reply)["val"] : json();
  }

  // A login as the hub sends it; its auth report's status.
  std::string LoginStatus() {
    const std::string uid = SendApp("cmd.auth.set_tokens", "object",
                                    json{{"access_token", kUserToken}, {"token_type", "bearer"}});
    auto reply = ReplyTo(uid, "evt.auth.status_report");
    return reply ? (*reply)["val"].value("status", "") : "no report";
  }

  // Runs `path` on a fresh adax without a stored user, then compares it with
  // an adax started on a copy of the work directory it left: the same four
  // states, and both poll or neither does. `polls` says which is right.
  void ExpectARestartChangesNothing(const std::function<void()>& path, bool polls) {
    StartAdapter();
    ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
    path();
    Settle();
    json running = States();
    // The running one: a poller that ticks polls (its first try, or the
    // configuration's retry and then the poll).
    cloud_->ClearRequests();
    if (polls) {
      EXPECT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 40s)) << "the running adax does not poll";
    }
    running = States();
    adax_->Stop();
    const std::string ran_log = adax_->Stderr();

    const std::filesystem::path original = dir_;
    const std::filesystem::path copy = temp_->path().string() + "-restarted";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(dir_, copy, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(copy / "out");
    dir_ = copy;
    cloud_->ClearFaults();
    cloud_->ClearRequests();
    recorder_->Clear();
    StartAdapter();
    ASSERT_TRUE(WaitForLog(polls ? "<main> the adapter can be automatically configured"
                                 : "<main> the adapter needs to be configured"));
    if (polls) {
      EXPECT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s)) << "the restart does not poll";
    }
    Settle();
    const json restarted = States();
    for (const char* key : {"app", "connection", "config", "auth"}) {
      EXPECT_EQ(running[key], restarted[key]) << key << "\n---- the adax that ran ----\n" << ran_log;
    }
    if (!polls) {
      EXPECT_EQ(cloud_->CountOf(sim::HeaterEndpoint::kState), 0u);
      EXPECT_EQ(running["app"], "NOT_CONFIGURED");
    }
    adax_->Stop();
    dir_ = original;
    std::filesystem::remove_all(copy);
  }
};

TEST_F(HubRecovery, ALoginWhoseFetchFailsOnTheWayStoresNothingAndARestartAgrees) {
  const struct {
    const char* name;
    sim::HeaterEndpoint endpoint;
  } cases[] = {{"users", sim::HeaterEndpoint::kUsers},
               {"configuration", sim::HeaterEndpoint::kConfiguration},
               {"state", sim::HeaterEndpoint::kState}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->FailEndpoint(c.endpoint, 503, "busy", 1);
    ExpectARestartChangesNothing([&] { EXPECT_EQ(LoginStatus(), "NOT_AUTHENTICATED"); }, false);
    EXPECT_EQ(StoredConfig().value("user", 0), 0);
  }
}

// The login completes; the poller's own configuration call after it fails
// once: the running adax polls all the same (after its retry), as a restart
// does at once.
TEST_F(HubRecovery, APollerStartThatFailsAfterALoginPollsAsARestartDoes) {
  sim::Fault fault;
  fault.status = 503;
  fault.body = "busy";
  fault.times = 1;
  fault.after = 1;  // the login's own configuration call is answered
  cloud_->SetFault(sim::HeaterEndpoint::kConfiguration, fault);
  ExpectARestartChangesNothing([&] { EXPECT_EQ(LoginStatus(), "AUTHENTICATED"); }, true);
  EXPECT_EQ(StoredConfig().value("user", 0), kUser);
}

// "10 minutes", a logout (which stores "5") and a new login: the poller
// ticks at 5, as the extended report says, and as a restart would.
TEST_F(HubRecovery, ANewLoginAfterALogoutTicksAtTheStoredInterval) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  ASSERT_EQ(LoginStatus(), "AUTHENTICATED");
  SendApp("cmd.config.extended_set", "object", json{{"poll_time_min", "10"}});
  ASSERT_TRUE(WaitForLog("<poller> resetting poller. tick interval: [10] minutes"));
  EXPECT_EQ(ExtendedReport()["poll_time_min"], "10");

  ASSERT_TRUE(ReplyTo(SendApp("cmd.auth.logout", "null", nullptr), "evt.pd7.response").has_value());
  ASSERT_TRUE(test_support::eventually([&] { return StoredConfig().value("user", 0) == -1; }));
  ASSERT_EQ(LoginStatus(), "AUTHENTICATED");
  EXPECT_TRUE(test_support::eventually([&] {
    return Occurrences(adax_->Stderr(), "<poller> starting poller. tick interval: [5] minutes") == 2;
  })) << adax_->Stderr();
  EXPECT_EQ(Occurrences(adax_->Stderr(), "<poller> starting poller. tick interval: [10] minutes"), 1u);
  EXPECT_EQ(ExtendedReport()["poll_time_min"], "5");
  EXPECT_EQ(StoredConfig()["poll_time_min"], "5");
}

}  // namespace
}  // namespace e2e
