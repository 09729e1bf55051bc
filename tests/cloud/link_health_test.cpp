// The heater cloud link's health on a clock the tests move: which outcomes
// set and end the app's error, what the lifecycle's snapshots carry, and how
// a failure repeated poll after poll is logged.

#include "cloud/link_health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud/http.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using cloud::http::FailureKind;
using test_support::LogCapture;

base::Error CloudFailure(FailureKind kind, std::int32_t status = 0) {
  base::Error error = base::Error::Format("<client> could not get state: {} {}",
                                        cloud::http::FailureKindName(kind), status);
  error.Attach(std::make_shared<const cloud::http::Failure>(kind, status));
  return error;
}

struct HealthClock {
  std::atomic<std::int64_t> minutes{1000};
  cloud::SteadyNow Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::minutes(minutes.load())); };
  }
};

// What comes to the health in a row, and the error it leaves after each.
TEST(LinkHealth, OutcomesSetAndEndTheErrorTheFourStatesStay) {
  enum class Event { kTimeout, kConnect, k500, kUnreadable, kCancelled, kRefused, kAnswered };
  struct Step {
    Event event;
    const char* code;  // the error's code after it ("" none)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two time-outs", {{Event::kTimeout, ""}, {Event::kTimeout, "HEATER_CLOUD_UNREACHABLE"},
                         {Event::kTimeout, "HEATER_CLOUD_UNREACHABLE"}, {Event::kAnswered, ""}}},
      {"a time-out and a failed connection", {{Event::kConnect, ""}, {Event::kTimeout, "HEATER_CLOUD_UNREACHABLE"}}},
      {"an answer between breaks the row", {{Event::kTimeout, ""}, {Event::k500, ""}, {Event::kTimeout, ""},
                                           {Event::kUnreadable, ""}, {Event::kConnect, ""}}},
      {"an answered call between breaks it too", {{Event::kTimeout, ""}, {Event::kAnswered, ""}, {Event::kTimeout, ""}}},
      {"a stop does not", {{Event::kTimeout, ""}, {Event::kCancelled, ""}, {Event::kTimeout, "HEATER_CLOUD_UNREACHABLE"}}},
      {"only a success ends it", {{Event::kConnect, ""}, {Event::kConnect, "HEATER_CLOUD_UNREACHABLE"},
                                  {Event::k500, "HEATER_CLOUD_UNREACHABLE"}, {Event::kAnswered, ""}}},
      {"a refusal at once", {{Event::kRefused, "HUB_TOKEN_REFUSED"}, {Event::k500, "HUB_TOKEN_REFUSED"},
                             {Event::kRefused, "HUB_TOKEN_REFUSED"}, {Event::kAnswered, ""}}},
      {"the latest wins", {{Event::kRefused, "HUB_TOKEN_REFUSED"}, {Event::kTimeout, "HUB_TOKEN_REFUSED"},
                           {Event::kTimeout, "HEATER_CLOUD_UNREACHABLE"}, {Event::kRefused, "HUB_TOKEN_REFUSED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lifecycle = lifecycle::New();
    lifecycle->SetStates({{"CONFIG_STATE", "CONFIGURED"}, {"AUTH_STATE", "AUTHENTICATED"},
                          {"CONN_STATE", "CONNECTED"}, {"APP_STATE", "RUNNING"}});
    auto events = lifecycle->Subscribe("watcher", 16);
    cloud::LinkHealth health;
    health.ReportTo(lifecycle.get());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      switch (c.steps[i].event) {
        case Event::kTimeout: health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kTimeout)); break;
        case Event::kConnect: health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kConnect)); break;
        case Event::k500: health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kStatus, 500)); break;
        case Event::kUnreadable: health.PollFailed("<poller> getting state", base::Error("unexpected end of input")); break;
        case Event::kCancelled:
          health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kCancelled));
          break;
        case Event::kRefused:
          health.TokenRefused(401);
          health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kStatus, 401));
          break;
        case Event::kAnswered:
          health.Answered();
          health.PollAnswered();
          break;
      }
      const std::string code = c.steps[i].code;
      const std::string text = code.empty()                            ? ""
                               : code == cloud::kTokenRefusedCode ? cloud::kTokenRefusedText
                                                                       : cloud::kUnreachableText;
      EXPECT_EQ(lifecycle->GetAllStates(),
                (lifecycle::AppStates{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", text, code}));
      EXPECT_EQ(health.Current().code, code);
    }
    EXPECT_FALSE(events->TryPop().has_value()) << "a state changed";
  }
}

TEST(LinkHealth, AnErrorIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
  LogCapture log;
  auto lifecycle = lifecycle::New();
  cloud::LinkHealth health;
  // Set before the lifecycle is known: it gets the error when it is.
  for (int i = 0; i < 5; ++i) health.TokenRefused(403);
  EXPECT_EQ(lifecycle->GetAllStates().LastErrorText, "");
  health.ReportTo(lifecycle.get());
  EXPECT_EQ(lifecycle->GetAllStates().LastErrorText, "hub token refused");
  for (int i = 0; i < 3; ++i) health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kTimeout));
  for (int i = 0; i < 3; ++i) health.Answered();
  EXPECT_EQ(log.Count("<client> heater cloud error begins: hub token refused"), 1u);
  EXPECT_EQ(log.Count("<client> heater cloud error ends: hub token refused"), 1u);
  EXPECT_EQ(log.Count("<client> heater cloud error begins: heater cloud unreachable"), 1u);
  EXPECT_EQ(log.Count("<client> heater cloud error ends: heater cloud unreachable"), 1u);
  EXPECT_EQ(log.Count("heater cloud error"), 4u);
  // Nowhere once detached.
  health.ReportTo(nullptr);
  health.TokenRefused(401);
  EXPECT_EQ(lifecycle->GetAllStates().LastErrorText, "");
}

// A poll every 5 minutes failing the same way for three hours and a bit: the
// line once, then a summary at most once an hour, and one for the polls not
// yet told when the row ends.
TEST(LinkHealth, TheSameFailurePollAfterPollIsSummarisedAtMostOnceAnHour) {
  LogCapture log;
  HealthClock clock;
  cloud::LinkHealth health(cloud::LinkHealth::Options{.now = clock.Now()});
  const base::Error failure = CloudFailure(FailureKind::kStatus, 500);
  for (int poll = 0; poll < 38; ++poll) {  // minutes 0 .. 185
    health.PollFailed("<poller> getting state", failure);
    clock.minutes += 5;
  }
  EXPECT_EQ(log.Count("<poller> getting state"), 4u);
  EXPECT_EQ(log.Count("<poller> getting state (the same for 13 polls)"), 1u);  // minute 60
  EXPECT_EQ(log.Count("<poller> getting state (the same for 25 polls)"), 1u);  // 120
  EXPECT_EQ(log.Count("<poller> getting state (the same for 37 polls)"), 1u);  // 180
  health.PollAnswered();
  EXPECT_EQ(log.Count("<poller> getting state (the same for 38 polls)"), 1u);
  health.PollAnswered();
  EXPECT_EQ(log.Count("<poller> getting state"), 5u);

  // Another failure starts a row of its own (after the polls not yet told of
  // the old one), as does the same failure under another line.
  log.sink().Clear();
  health.PollFailed("<poller> getting state", failure);
  health.PollFailed("<poller> getting state", failure);
  health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kStatus, 502));
  health.PollFailed("<poller> loading configuration", CloudFailure(FailureKind::kStatus, 502));
  health.PollFailed("<poller> loading configuration", CloudFailure(FailureKind::kStatus, 502));
  const auto lines = log.Entries();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("<poller> getting state"), std::string::npos);
  EXPECT_NE(lines[1].find("<poller> getting state (the same for 2 polls)"), std::string::npos);
  EXPECT_NE(lines[2].find("502"), std::string::npos);
  EXPECT_NE(lines[3].find("<poller> loading configuration"), std::string::npos);
  for (const auto& line : lines) EXPECT_NE(line.find("ERRO"), std::string::npos) << line;
}

}  // namespace
