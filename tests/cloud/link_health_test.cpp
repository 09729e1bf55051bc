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

// Feeds a cloud::LinkHealth made-up outcomes directly, with no HTTP call and no poller, and checks
// what it reports. CloudFailure builds a failure the way the tests need it, a text for the log
// plus a Failure record with kind and status, and PollFailed, PollAnswered, Answered and
// TokenRefused bring the outcomes in. What comes out is read in two places: the lifecycle that
// ReportTo attached, and the captured log. Only the last test needs HealthClock, because the
// hourly summaries depend on elapsed time.
base::Error CloudFailure(FailureKind kind, std::int32_t status = 0) {
  base::Error error = base::Error::Format("<client> could not get state: {} {}",
                                        cloud::http::FailureKindName(kind), status);
  error.Attach(std::make_shared<const cloud::http::Failure>(kind, status));
  return error;
}

// The function Now returns holds a pointer to this clock, so the clock must outlive every
// LinkHealth given it; the test declares it first for that reason.
struct HealthClock {
  std::atomic<std::int64_t> minutes{1000};
  cloud::SteadyNow Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::minutes(minutes.load())); };
  }
};

// What comes to the health in a row, and the error it leaves after each
// (its text; "" none).
TEST(LinkHealth, OutcomesSetAndEndTheErrorTheFourStatesStay) {
  // kAnswered stands for a poll that was answered and kCallAnswered for some other call that was;
  // the first may end any error here, the second only a refused token.
  enum class Event { kTimeout, kConnect, k500, k503, k429, kUnreadable, kTooLarge, kCancelled, kPaced, kRefused,
                     kAnswered, kCallAnswered };
  struct Step {
    Event event;
    const char* text;  // the error's text after it ("" none)
  };
  constexpr const char* kUnreachable = "heater cloud unreachable";
  constexpr const char* kRefused = "hub token refused";
  constexpr const char* kUnreadable = "heater cloud answer unreadable";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two time-outs", {{Event::kTimeout, ""}, {Event::kTimeout, kUnreachable}, {Event::kTimeout, kUnreachable},
                         {Event::kAnswered, ""}}},
      {"a time-out and a failed connection", {{Event::kConnect, ""}, {Event::kTimeout, kUnreachable}}},
      {"two statuses", {{Event::k500, ""}, {Event::k500, "heater cloud answered status 500"}, {Event::kAnswered, ""}}},
      {"a 503 and a 429", {{Event::k503, ""}, {Event::k429, "heater cloud answered status 429"}}},
      {"two unreadable answers", {{Event::kUnreadable, ""}, {Event::kUnreadable, kUnreadable}}},
      {"too large is unreadable", {{Event::kTooLarge, ""}, {Event::kTooLarge, kUnreadable}}},
      {"any two failures in a row, the latest told",
       {{Event::kTimeout, ""}, {Event::k500, "heater cloud answered status 500"}, {Event::kTimeout, kUnreachable},
        {Event::kUnreadable, kUnreadable}, {Event::k503, "heater cloud answered status 503"},
        {Event::kConnect, kUnreachable}, {Event::kAnswered, ""}}},
      {"a good poll between breaks the row",
       {{Event::kTimeout, ""}, {Event::kAnswered, ""}, {Event::kTimeout, ""}, {Event::kAnswered, ""},
        {Event::k500, ""}}},
      {"a call answered outside the polls leaves a poll's error",
       {{Event::k500, ""}, {Event::kCallAnswered, ""}, {Event::k500, "heater cloud answered status 500"},
        {Event::kCallAnswered, "heater cloud answered status 500"}, {Event::kAnswered, ""}}},
      {"a stop or a pause neither counts nor breaks the row",
       {{Event::kTimeout, ""}, {Event::kCancelled, ""}, {Event::kPaced, ""}, {Event::kTimeout, kUnreachable}}},
      {"a refusal at once, the latest failure after it",
       {{Event::kRefused, kRefused}, {Event::k500, "heater cloud answered status 500"}, {Event::kRefused, kRefused},
        {Event::kAnswered, ""}}},
      {"a refused token ends with any call answered", {{Event::kRefused, kRefused}, {Event::kCallAnswered, ""}}},
  };
  // The three fixed texts have a code each. A status text carries its number, so 500, 503 and 429
  // all fall through to the one shared code.
  const auto code_of = [](const std::string& text) -> std::string {
    if (text.empty()) return "";
    if (text == "heater cloud unreachable") return "HEATER_CLOUD_UNREACHABLE";
    if (text == "hub token refused") return "HUB_TOKEN_REFUSED";
    if (text == "heater cloud answer unreadable") return "HEATER_CLOUD_ANSWER_UNREADABLE";
    return "HEATER_CLOUD_STATUS";
  };
  const auto failed = [](cloud::LinkHealth& health, FailureKind kind, std::int32_t status = 0) {
    health.PollFailed("<poller> getting state", CloudFailure(kind, status));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lifecycle = lifecycle::New();
    // The states are set before the subscription, so the watcher's queue starts empty and anything
    // found in it later is a change made during the steps.
    lifecycle->SetStates({{"CONFIG_STATE", "CONFIGURED"}, {"AUTH_STATE", "AUTHENTICATED"},
                          {"CONN_STATE", "CONNECTED"}, {"APP_STATE", "RUNNING"}});
    auto events = lifecycle->Subscribe("watcher", 16);
    // A new health for each case: a row of failures left over from the case before would make the
    // first failure here count as the second.
    cloud::LinkHealth health;
    health.ReportTo(lifecycle.get());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      switch (c.steps[i].event) {
        case Event::kTimeout: failed(health, FailureKind::kTimeout); break;
        case Event::kConnect: failed(health, FailureKind::kConnect); break;
        case Event::k500: failed(health, FailureKind::kStatus, 500); break;
        case Event::k503: failed(health, FailureKind::kStatus, 503); break;
        case Event::k429: failed(health, FailureKind::kStatus, 429); break;
        // This error has no Failure record attached, and that alone makes it count as an
        // unreadable answer; kTooLarge reaches the same text through its kind.
        case Event::kUnreadable: health.PollFailed("<poller> getting state", base::Error("unexpected end of input")); break;
        case Event::kTooLarge: failed(health, FailureKind::kTooLarge); break;
        case Event::kCancelled: failed(health, FailureKind::kCancelled); break;
        case Event::kPaced: failed(health, FailureKind::kPaced); break;
        case Event::kRefused:
          // A refusal arrives twice, from the call and then as the poll's failure with status 401.
          // The text must stay "hub token refused" and not turn into "heater cloud answered status
          // 401". The refusal also begins the row, so a single 500 after it is enough to show
          // status 500.
          health.TokenRefused(401);
          failed(health, FailureKind::kStatus, 401);
          break;
        case Event::kAnswered:
          health.Answered();
          health.PollAnswered();
          break;
        case Event::kCallAnswered: health.Answered(); break;
      }
      const std::string text = c.steps[i].text;
      // The whole snapshot is compared, so a step that touched one of the four states fails here
      // as well. The fields run app, connection, configuration, authentication, then error text
      // and code, which is not the order SetStates was given.
      EXPECT_EQ(lifecycle->GetAllStates(),
                (lifecycle::AppStates{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", text, code_of(text)}));
      EXPECT_EQ(health.Current().code, code_of(text));
    }
    // Catches a state that changed and changed back within one step, which the snapshots taken
    // between steps would miss.
    EXPECT_FALSE(events->TryPop().has_value()) << "a state changed";
  }
}

// Five refusals begin one error. The time-outs replace it, which logs its end and the beginning of
// the next, and the first answered poll ends that one; the two further answers find no error to
// end.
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
  for (int i = 0; i < 3; ++i) health.PollAnswered();
  EXPECT_EQ(log.Count("<client> heater cloud error begins: hub token refused"), 1u);
  EXPECT_EQ(log.Count("<client> heater cloud error ends: hub token refused"), 1u);
  EXPECT_EQ(log.Count("<client> heater cloud error begins: heater cloud unreachable"), 1u);
  EXPECT_EQ(log.Count("<client> heater cloud error ends: heater cloud unreachable"), 1u);
  // Two beginnings and two ends, so no repeat wrote a line under another wording.
  EXPECT_EQ(log.Count("heater cloud error"), 4u);
  // Nowhere once detached.
  health.ReportTo(nullptr);
  health.TokenRefused(401);
  // The answered polls had already emptied the text; it stays empty although a new refusal has
  // just begun.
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
    // The clock moves after the poll, so poll number n, counted from 0, happens n * 5 minutes
    // after the first.
    clock.minutes += 5;
  }
  // The first failure's own line and three summaries, which contain the same words.
  EXPECT_EQ(log.Count("<poller> getting state"), 4u);
  // Minute 60 is poll 12 counted from 0, hence the 13th. The count runs from the start of the row
  // and not from the last summary, so the next ones say 25 and 37.
  EXPECT_EQ(log.Count("<poller> getting state (the same for 13 polls)"), 1u);  // minute 60
  EXPECT_EQ(log.Count("<poller> getting state (the same for 25 polls)"), 1u);  // 120
  EXPECT_EQ(log.Count("<poller> getting state (the same for 37 polls)"), 1u);  // 180
  health.PollAnswered();
  // The 38th poll, at minute 185, came after the last summary, so the end of the row tells it.
  EXPECT_EQ(log.Count("<poller> getting state (the same for 38 polls)"), 1u);
  health.PollAnswered();
  EXPECT_EQ(log.Count("<poller> getting state"), 5u);

  // Another failure starts a row of its own (after the polls not yet told of
  // the old one), as does the same failure under another line.
  log.sink().Clear();
  health.PollFailed("<poller> getting state", failure);
  health.PollFailed("<poller> getting state", failure);
  // The clock stands still here, so no summary is due by time. The 502 ends a row of two 500s with
  // one poll untold, which gives the summary first and then the 502's own line. The row of one 502
  // has nothing untold, so the change to the other line adds no summary.
  health.PollFailed("<poller> getting state", CloudFailure(FailureKind::kStatus, 502));
  health.PollFailed("<poller> loading configuration", CloudFailure(FailureKind::kStatus, 502));
  health.PollFailed("<poller> loading configuration", CloudFailure(FailureKind::kStatus, 502));
  // The poller's lines (the error's own come beside them).
  std::vector<std::string> lines;
  for (const auto& e : log.Entries()) {
    if (e.find("<poller>") != std::string::npos) lines.push_back(e);
  }
  // Five failures give four lines; the check is fatal because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("<poller> getting state"), std::string::npos);
  EXPECT_NE(lines[1].find("<poller> getting state (the same for 2 polls)"), std::string::npos);
  EXPECT_NE(lines[2].find("502"), std::string::npos);
  EXPECT_NE(lines[3].find("<poller> loading configuration"), std::string::npos);
  // Summaries are logged as errors too, not at a lower level than the failure they repeat.
  for (const auto& line : lines) EXPECT_NE(line.find("ERRO"), std::string::npos) << line;
}

}  // namespace
