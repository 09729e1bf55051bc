// The state poller against the fake heater cloud, with a minute of a few
// milliseconds: interval handling, the at-once poll of Start, ticking,
// Reset and Stop, and what one poll does in each situation.

#include "cloud/poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "cloud/client.hpp"
#include "cloud/urls.hpp"
#include "framework/lifecycle.hpp"
#include "memory_config_store.hpp"
#include "cloud/http.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/tcp_gate.hpp"
#include "support/eventually.hpp"
#include "support/memory_sink.hpp"

namespace {

using namespace std::chrono_literals;
using sim::HeaterEndpoint;
using test_support::eventually;

constexpr char kHubToken[] = "hub-token";
constexpr auto kLongMinute = std::chrono::milliseconds(std::chrono::hours(1));  // no tick during a test
constexpr auto kShortMinute = 10ms;

class RecordingProcessor : public cloud::Processor {
 public:
  void ProcessFirst(const cloud::StateResponse&) override { ADD_FAILURE() << "the poller never runs a first run"; }
  void ProcessInSession(const cloud::StateResponse& state, std::uint64_t session) override {
    std::lock_guard lk(mu_);
    processed_.push_back(state);
    sessions_.push_back(session);
  }
  std::vector<std::uint64_t> Sessions() const {
    std::lock_guard lk(mu_);
    return sessions_;
  }
  std::vector<cloud::StateResponse> Processed() const {
    std::lock_guard lk(mu_);
    return processed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<cloud::StateResponse> processed_;
  std::vector<std::uint64_t> sessions_;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<test_support::MemorySink>();
    base::logging::SetSink(sink_);
    base::logging::SetLevel(base::logging::Level::kDebug);  // the ticker's own lines
    cloud_.SetHubToken(kHubToken);
    cloud::SetPartnerURLsFromBase(cloud_.Url());
    store_.SetUserID(1001);
    store_.SetPollTimeText("5");
    lifecycle_->SetAppState(lifecycle::kAppRunning);
  }
  void TearDown() override {
    base::logging::SetLevel(base::logging::Level::kInfo);
    base::logging::SetSink(nullptr);
  }

  std::unique_ptr<cloud::StatePoller> MakePoller(std::chrono::milliseconds minute) {
    return std::make_unique<cloud::StatePoller>(store_, client_, processor_, *lifecycle_, minute);
  }

  std::size_t Logged(const std::string& text) const {
    auto entries = sink_->Entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
      return e.find(text) != std::string::npos;
    }));
  }

  // Every line logged, for a failure's message.
  std::string LogText() const {
    std::string all;
    for (const auto& e : sink_->Entries()) all += e + "\n";
    return all;
  }

  sim::FakeHeaterCloud cloud_{sim::FakeHeaterCloud::DefaultScenario()};
  cloudtest::MemoryConfigStore store_;
  cloud::Client client_{kHubToken, 5s, cloud_.Url() + std::string(cloud::kUsersPath)};
  std::unique_ptr<lifecycle::Lifecycle> lifecycle_ = lifecycle::New();
  RecordingProcessor processor_;
  std::shared_ptr<test_support::MemorySink> sink_;
};

// The poller hands the stored text, parsed (5 when it is no number), back to
// the store, which keeps it clamped to 5..15 (the configuration service does,
// see its tests; here the store is told what it keeps), and ticks at what the
// store then holds.
TEST_F(PollerTest, IntervalIsWhatTheStoreKeepsOfTheParsedStoredText) {
  struct Case {
    const char* stored;
    std::int32_t given;  // what the poller hands to the store
    const char* kept;    // what the store keeps of it
    std::int32_t minutes;
  };
  for (const Case& c : {Case{"10", 10, "10", 10}, Case{"abc", 5, "5", 5}, Case{"1", 1, "5", 5},
                        Case{"30", 30, "15", 15}, Case{"", 5, "5", 5}, Case{"+7", 7, "7", 7},
                        Case{"-3", -3, "5", 5}, Case{"7 ", 5, "5", 5},
                        // Beyond 32 bits is no number of minutes; neither is a second sign.
                        Case{"2147483648", 5, "5", 5}, Case{"99999999999", 5, "5", 5}, Case{"+-20", 5, "5", 5},
                        Case{"2147483647", 2147483647, "15", 15}}) {
    SCOPED_TRACE(c.stored);
    sink_->Clear();
    store_.SetPollTimeText(c.stored);
    store_.KeepPollTimeAs(c.kept);
    const std::size_t given_before = store_.PollTimesGiven().size();
    auto poller = MakePoller(kLongMinute);
    const auto given = store_.PollTimesGiven();
    ASSERT_EQ(given.size(), given_before + 1);
    EXPECT_EQ(given.back(), c.given);
    EXPECT_EQ(poller->IntervalMinutes(), c.minutes);
    poller->Start();
    const std::string started = "<poller> starting poller. tick interval: [" + std::to_string(c.minutes) + "] minutes";
    EXPECT_TRUE(eventually([&] { return Logged(started) == 1; }));
  }
}

TEST_F(PollerTest, AFailedStoreOfTheIntervalIsLogged) {
  store_.FailPollStore(true);
  store_.SetPollTimeText("12");
  auto poller = MakePoller(kLongMinute);
  EXPECT_TRUE(sink_->Contains("<poller> setting polling interval"));
  EXPECT_EQ(poller->IntervalMinutes(), 12);
}

TEST_F(PollerTest, StartStoresTheConfigurationAndPollsOnceAtOnce) {
  auto poller = MakePoller(kLongMinute);
  poller->Start();
  // Start returns after its first poll.
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 1u);
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);
  ASSERT_EQ(processor_.Processed().size(), 1u);
  EXPECT_EQ(processor_.Processed()[0].Users->front().Id, 1001);
  EXPECT_TRUE(store_.GetAdaxConfiguration().IsValid());
  EXPECT_TRUE(sink_->Contains("<poller> initialising"));
  EXPECT_TRUE(sink_->Contains("<poller> loading Adax state"));
}

TEST_F(PollerTest, TicksComeOnePerIntervalAfterTheFirstPoll) {
  auto poller = MakePoller(kShortMinute);  // 5 minutes = 50 ms
  const auto started = std::chrono::steady_clock::now();
  poller->Start();
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 4, 10s));
  // Three ticks cannot have come before three whole intervals passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * 5 * kShortMinute);
  EXPECT_TRUE(eventually([&] { return processor_.Processed().size() >= 4; }));
}

TEST_F(PollerTest, ResetStoresTheIntervalAndRestartsTheTicking) {
  auto poller = MakePoller(kLongMinute);
  poller->Start();
  ASSERT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);

  EXPECT_TRUE(poller->Reset(7).ok());
  EXPECT_EQ(store_.GetPollTimeMin(), "7");
  EXPECT_EQ(poller->IntervalMinutes(), 7);
  EXPECT_TRUE(sink_->Contains("<poller> resetting poller. tick interval: [7] minutes"));
  EXPECT_TRUE(eventually([&] { return sink_->Contains("<poller> starting poller. tick interval: [7] minutes"); }));
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);  // no poll at once

  // The interval is what the store keeps of the one given.
  store_.KeepPollTimeAs("15");
  EXPECT_TRUE(poller->Reset(40).ok());
  EXPECT_EQ(store_.PollTimesGiven().back(), 40);
  EXPECT_EQ(poller->IntervalMinutes(), 15);
  EXPECT_TRUE(sink_->Contains("<poller> resetting poller. tick interval: [15] minutes"));

  // A store that fails is returned, for the caller to log in its own words.
  // The ticking follows what the store holds, as the reports do: one that
  // holds what already ticks restarts nothing; one that could not save but
  // holds the new interval (as the configuration service does) ticks at it.
  store_.FailPollStore(true);
  sink_->Clear();
  auto failed = poller->Reset(9);  // the store keeps 15
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("storage: cannot save poll interval"), std::string::npos);
  EXPECT_EQ(poller->IntervalMinutes(), 15);
  EXPECT_FALSE(sink_->Contains("<poller> setting polling interval"));
  EXPECT_FALSE(sink_->Contains("<poller> resetting poller"));

  store_.KeepPollTimeAs("9");
  sink_->Clear();
  EXPECT_FALSE(poller->Reset(9).ok());
  EXPECT_EQ(poller->IntervalMinutes(), 9);
  EXPECT_TRUE(sink_->Contains("<poller> resetting poller. tick interval: [9] minutes"));
}

TEST_F(PollerTest, ResetAndStopWithoutATimerAreHarmless) {
  auto poller = MakePoller(kShortMinute);
  poller->Stop();
  EXPECT_TRUE(sink_->Contains("<poller> stopping"));
  EXPECT_TRUE(poller->Reset(5).ok());
  // The reset ticking polls like any other.
  EXPECT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 2, 10s));
  poller->Stop();
  poller->Stop();
}

// Two starts at once (the login's and the main task's) make one first poll:
// the second waits for the first and then does nothing, also after ticks.
// A Stop ends the ticking, and the next Start starts afresh.
TEST_F(PollerTest, StartsNeverPollTwiceAndAStartedPollerStartsOnlyAfterAStop) {
  auto poller = MakePoller(kLongMinute);
  cloud_.HoldEndpoint(HeaterEndpoint::kState, 1);
  std::jthread first([&] { poller->Start(); });
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 1, 10s));
  std::jthread second([&] { poller->Start(); });
  std::jthread third([&] { poller->Start(); });
  cloud_.Release(HeaterEndpoint::kState);
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 1u);
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);
  EXPECT_EQ(processor_.Processed().size(), 1u);
  EXPECT_EQ(Logged("<poller> initialising"), 1u);
  EXPECT_EQ(Logged("<poller> already started"), 2u);
  // A Reset keeps the poller started.
  EXPECT_TRUE(poller->Reset(6).ok());
  poller->Start();
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);

  poller->Stop();
  poller->Start();
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 2u);
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 2u);
  poller->Stop();
  // Each ticker ends: the first Start's (replaced by the Reset), the Reset's
  // (ended by the Stop) and the last Start's.
  EXPECT_TRUE(eventually([&] { return Logged("<poller> ticking stopped") == 3; }));
  EXPECT_EQ(Logged("<poller> starting poller"), 3u);
}

TEST_F(PollerTest, NoCloudCallWhileTheAppIsNotRunning) {
  lifecycle_->SetAppState(lifecycle::kAppNotConfigured);
  auto poller = MakePoller(kShortMinute);
  poller->Start();
  // Several ticks come and none of them calls the cloud.
  ASSERT_TRUE(eventually([&] { return Logged("<poller> the app is not running, no poll") >= 3; }));
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 0u);
  EXPECT_FALSE(sink_->Contains("<poller> loading Adax state"));

  // The ticks were there all along: once running, they poll.
  lifecycle_->SetAppState(lifecycle::kAppRunning);
  EXPECT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 1, 10s));
}

// A poll that falls inside a wait the heater cloud asked for (Retry-After)
// is skipped with one info line and calls nothing; once the wait is over the
// polls call again. The gate's clock is the test's own.
TEST_F(PollerTest, APollInsideTheCloudsRetryAfterIsSkipped) {
  std::atomic<std::int64_t> now_s{0};
  cloud::Client::Options options;
  options.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load())); };
  cloud::Client client(kHubToken, 5s, cloud_.Url() + std::string(cloud::kUsersPath), options);
  cloud_.SetFault(HeaterEndpoint::kState,
                  sim::Fault{429, "slow down", "text/plain", {}, 1, false, {{"Retry-After", "600"}}});
  cloud::StatePoller poller(store_, client, processor_, *lifecycle_, kShortMinute);
  poller.Start();  // its poll meets the 429
  ASSERT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);
  ASSERT_TRUE(eventually([&] { return Logged("<poller> the heater cloud asked to wait, poll skipped") >= 3; }));
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);
  EXPECT_EQ(Logged("<poller> loading Adax state"), 1u);
  EXPECT_EQ(Logged("seconds_left\x1b[0m=600"), Logged("poll skipped"));

  now_s += 600;
  EXPECT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 2, 10s));
  EXPECT_TRUE(eventually([&] { return !processor_.Processed().empty(); }));
  poller.Stop();
}

TEST_F(PollerTest, UserZeroIsLoggedOnEveryPollWithoutACall) {
  store_.SetUserID(0);
  auto poller = MakePoller(kShortMinute);
  poller->Start();
  EXPECT_TRUE(eventually([&] { return Logged("<poller> empty user ID") >= 3; }));
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 0u);
  EXPECT_TRUE(processor_.Processed().empty());
}

TEST_F(PollerTest, OnlyStatesWithExactlyOneUserReachTheProcessor) {
  struct Case {
    sim::Fault fault;
    const char* logged;
  };
  const Case cases[] = {
      {sim::Fault{200, R"({"users":[{"id":1001},{"id":1002}]})"}, "<poller> invalid number of users: 2"},
      {sim::Fault{200, R"({"users":[]})"}, "<poller> invalid number of users: 0"},
      {sim::Fault{200, "null"}, "<poller> invalid number of users: 0"},
      {sim::Fault{500, "oops"}, "<client> could not get state. status code: 500, response body: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    sink_->Clear();
    cloud_.SetFault(HeaterEndpoint::kState, c.fault);
    auto poller = MakePoller(kLongMinute);
    poller->Start();
    EXPECT_TRUE(sink_->Contains(c.logged));
    EXPECT_TRUE(processor_.Processed().empty());
  }
  EXPECT_TRUE(sink_->Contains("<poller> getting state"));
}

// A logout while a poll waits for the heater cloud: the poll hands its state
// over with the session it was fetched in, which the logout has ended, so the
// processor drops it. (The session taken after the fetch would be the new one.)
TEST_F(PollerTest, APollHandsOverTheSessionItsFetchBeganIn) {
  auto poller = MakePoller(kLongMinute);
  const std::uint64_t logged_in = store_.Session();
  cloud_.HoldEndpoint(HeaterEndpoint::kState);
  std::jthread start([&] { poller->Start(); });
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 1, 10s));
  store_.Logout();
  cloud_.Release(HeaterEndpoint::kState);
  start.join();
  ASSERT_EQ(processor_.Processed().size(), 1u);
  EXPECT_EQ(processor_.Sessions(), std::vector<std::uint64_t>{logged_in});
  EXPECT_NE(store_.Session(), logged_in);
}

// The configuration that Start fetches while a logout ends the session is not
// stored.
TEST_F(PollerTest, AConfigurationFetchedAcrossALogoutIsNotStored) {
  auto poller = MakePoller(kLongMinute);
  cloud_.HoldEndpoint(HeaterEndpoint::kConfiguration);
  std::jthread start([&] { poller->Start(); });
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kConfiguration, 1, 10s));
  store_.Logout();
  cloud_.Release(HeaterEndpoint::kConfiguration);
  start.join();
  EXPECT_EQ(store_.ConfigurationStores(), 0);
  EXPECT_FALSE(store_.GetAdaxConfiguration().Users.has_value());
  EXPECT_TRUE(sink_->Contains("<client> configuration dropped"));
}

// One failure of the configuration fetch of a Start, whatever its kind,
// never ends the polling: the ticking starts, the configuration is fetched
// again first (inside no pause the heater cloud asked for), then the poll
// follows; a tick is an hour of minutes away, so only the retry brings it.
TEST_F(PollerTest, AStartWhoseConfigurationFailsOnceFetchesItAgainAndPolls) {
  struct Case {
    const char* name;
    std::function<void(sim::TcpGate&)> fault;
    const char* error_during;  // the app's error after the one failure
  };
  const auto once = [&](sim::Fault fault) {
    fault.times = 1;
    cloud_.SetFault(HeaterEndpoint::kConfiguration, std::move(fault));
  };
  const Case cases[] = {
      {"500", [&](sim::TcpGate&) { once({500, "down"}); }, ""},
      {"503", [&](sim::TcpGate&) { once({503, "busy"}); }, ""},
      {"429 with Retry-After", [&](sim::TcpGate&) { once({429, "slow", "text/plain", {}, 1, false, {{"Retry-After", "1"}}}); }, ""},
      {"200 that is no JSON", [&](sim::TcpGate&) { once({200, "<html>", "text/html"}); }, ""},
      {"no answer in time", [&](sim::TcpGate&) { cloud_.DelayEndpoint(HeaterEndpoint::kConfiguration, 3s, 1); }, ""},
      {"hub token refused", [&](sim::TcpGate&) { once({401, "{}"}); }, "hub token refused"},
      {"refused connection", [](sim::TcpGate& gate) { gate.Close(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    cloud_.ClearFaults();
    cloud_.ClearRequests();
    store_.SetUserID(1001);
    sim::TcpGate gate(static_cast<std::uint16_t>(cloud_.Port()));
    cloud::SetPartnerURLsFromBase("http://127.0.0.1:" + std::to_string(gate.Port()));
    RecordingProcessor processor;
    cloud::Client client(kHubToken, 500ms, cloud_.Url() + std::string(cloud::kUsersPath));
    client.Health().ReportTo(lifecycle_.get());
    c.fault(gate);
    const int stores = store_.ConfigurationStores();
    cloud::StatePoller poller(store_, client, processor, *lifecycle_, kLongMinute, 5ms);
    poller.Start();

    EXPECT_TRUE(sink_->Contains("<poller> loading configuration"));
    EXPECT_TRUE(poller.RetryPending());
    EXPECT_TRUE(processor.Processed().empty());
    EXPECT_EQ(lifecycle_->GetAllStates().LastErrorText, c.error_during);
    gate.Open();

    ASSERT_TRUE(eventually([&] { return processor.Processed().size() == 1; })) << LogText();
    EXPECT_EQ(store_.ConfigurationStores(), stores + 1);
    EXPECT_TRUE(store_.GetAdaxConfiguration().IsValid());
    EXPECT_EQ(store_.GetUserID(), 1001);
    // The configuration came before the state, and no call was held back
    // by the pause the heater cloud asked for.
    const auto requests = cloud_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, sim::PathOf(HeaterEndpoint::kState));
    EXPECT_EQ(Logged("asked to wait"), 0u) << LogText();
    EXPECT_TRUE(eventually([&] { return !poller.RetryPending(); }));
    EXPECT_EQ(lifecycle_->GetAllStates().LastErrorText, "");
    EXPECT_EQ(Logged("<poller> starting poller"), 1u);
    client.Health().ReportTo(nullptr);
    poller.Stop();
  }
}

// After a Stop (a logout, which stores its own interval), the next Start
// ticks at what the store holds, not at what ticked before.
TEST_F(PollerTest, AStartTicksAtTheIntervalTheStoreHoldsThen) {
  store_.SetPollTimeText("10");
  auto poller = MakePoller(kLongMinute);
  poller->Start();
  ASSERT_TRUE(eventually([&] { return Logged("<poller> starting poller. tick interval: [10] minutes") == 1; }));
  poller->Stop();
  store_.SetPollTimeText("5");
  poller->Start();
  EXPECT_EQ(poller->IntervalMinutes(), 5);
  EXPECT_TRUE(eventually([&] { return Logged("<poller> starting poller. tick interval: [5] minutes") == 1; }));
}

// The heater cloud not answering two polls in a row sets the app's error;
// the next poll that is answered empties it. The four states never change,
// and the second failure gets no line of its own.
TEST_F(PollerTest, TwoUnreachablePollsSetTheAppsErrorAndTheNextGoodPollEmptiesIt) {
  lifecycle_->SetStates({{lifecycle::kStateTypeConfig, lifecycle::kConfigConfigured},
                         {lifecycle::kStateTypeAuth, lifecycle::kAuthAuthenticated},
                         {lifecycle::kStateTypeConnection, lifecycle::kConnConnected}});
  const lifecycle::AppStates states = lifecycle_->GetAllStates();
  auto events = lifecycle_->Subscribe("watcher", 16);
  // A held answer: the call times out.
  cloud::Client client(kHubToken, 200ms, cloud_.Url() + std::string(cloud::kUsersPath));
  client.Health().ReportTo(lifecycle_.get());
  cloud_.HoldEndpoint(HeaterEndpoint::kState);
  cloud::StatePoller poller(store_, client, processor_, *lifecycle_, kShortMinute);
  poller.Start();

  ASSERT_TRUE(eventually([&] { return lifecycle_->GetAllStates().LastErrorCode == cloud::kUnreachableCode; }));
  lifecycle::AppStates during = states;
  during.LastErrorText = "heater cloud unreachable";
  during.LastErrorCode = "HEATER_CLOUD_UNREACHABLE";
  EXPECT_EQ(lifecycle_->GetAllStates(), during);
  // Polls run one after the other: what came before the error's line is the
  // two polls that set it.
  const auto entries = sink_->Entries();
  const auto begins = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.find("<client> heater cloud error begins: heater cloud unreachable") != std::string::npos;
  });
  ASSERT_NE(begins, entries.end());
  const auto before = [&](const char* text) {
    return std::count_if(entries.begin(), begins, [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_EQ(before("<poller> loading Adax state"), 2);
  EXPECT_EQ(before("<poller> getting state"), 1);

  cloud_.ClearFaults();
  cloud_.Release(HeaterEndpoint::kState);
  ASSERT_TRUE(eventually([&] { return lifecycle_->GetAllStates() == states; }));
  EXPECT_TRUE(eventually([&] { return Logged("<client> heater cloud error ends: heater cloud unreachable") == 1; }));
  EXPECT_FALSE(events->TryPop().has_value()) << "a state changed";
  // The error ends as the answer comes, before the poll hands it on.
  EXPECT_TRUE(eventually([&] { return !processor_.Processed().empty(); }));
}

// Only a cloud that could not be reached at all counts for the sooner retry:
// an answer, whatever its status, came from a cloud that was there.
TEST(PollerRetry, OnlyNoConnectionOrNoAnswerInTimeIsUnreachable) {
  using cloud::http::FailureKind;
  const struct {
    cloud::http::Failure failure;
    bool unreachable;
  } cases[] = {
      {{FailureKind::kConnect}, true},         {{FailureKind::kTimeout}, true},
      {{FailureKind::kStatus, 500}, false},    {{FailureKind::kStatus, 503}, false},
      {{FailureKind::kStatus, 429, 60s}, false}, {{FailureKind::kStatus, 401}, false},
      {{FailureKind::kPaced, 0, 30s}, false},  {{FailureKind::kCancelled}, false},
      {{FailureKind::kTooLarge}, false},       {{FailureKind::kOther}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(cloud::http::FailureKindName(c.failure.kind)) + " " + std::to_string(c.failure.status));
    base::Error error("<client> could not get state");
    error.Attach(std::make_shared<cloud::http::Failure>(c.failure));
    EXPECT_EQ(cloud::CouldNotReach(error), c.unreachable);
    // Found through a wrapping error too.
    EXPECT_EQ(cloud::CouldNotReach(base::Error::Wrap(error, "poll")), c.unreachable);
  }
  EXPECT_FALSE(cloud::CouldNotReach(base::Error("no failure record")));
}

TEST(PollerRetry, PausesDoubleFromTheFirstUpToTheInterval) {
  const auto first = std::chrono::milliseconds(15s);
  const auto interval = std::chrono::milliseconds(5min);
  const std::int64_t expected_s[] = {15, 30, 60, 120, 240, 300, 300};
  for (std::uint32_t retry = 0; retry < std::size(expected_s); ++retry) {
    EXPECT_EQ(cloud::UnreachableRetryDelay(first, retry, interval), std::chrono::seconds(expected_s[retry]))
        << "retry " << retry;
  }
  // Many in a row stay at the interval; a first pause beyond it is cut to it.
  EXPECT_EQ(cloud::UnreachableRetryDelay(first, UINT32_MAX, interval), interval);
  EXPECT_EQ(cloud::UnreachableRetryDelay(std::chrono::milliseconds(20min), 0, interval), interval);
}

// What the first poll of a Start met decides, before Start returns, whether
// the ticking tries again sooner: only when the cloud was out of reach.
TEST_F(PollerTest, OnlyAPollThatCouldNotReachTheCloudIsTriedAgainSooner) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    bool retry;
  };
  sim::TcpGate gate(static_cast<std::uint16_t>(cloud_.Port()));
  const Case cases[] = {
      {"answered", [] {}, false},
      {"500", [&] { cloud_.FailEndpoint(HeaterEndpoint::kState, 500, "down", 1); }, false},
      {"429 with Retry-After",
       [&] {
         cloud_.SetFault(HeaterEndpoint::kState, sim::Fault{429, "slow", "text/plain", {}, 1, false, {{"Retry-After", "1"}}});
       },
       false},
      {"no answer in time", [&] { cloud_.DelayEndpoint(HeaterEndpoint::kState, 3s, 1); }, true},
      {"no connection", [&] { gate.Close(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate.Open();
    cloud_.ClearFaults();
    cloud::SetPartnerURLsFromBase("http://127.0.0.1:" + std::to_string(gate.Port()));
    c.fault();
    cloud::Client client(kHubToken, 500ms, cloud_.Url() + std::string(cloud::kUsersPath));
    cloud::StatePoller poller(store_, client, processor_, *lifecycle_, kLongMinute, 1h);
    poller.Start();
    EXPECT_EQ(poller.RetryPending(), c.retry);
    poller.Stop();
  }
}

// Out of reach, the poll is tried again long before the next tick (an hour
// of minutes away), again and again, until it reaches the cloud.
TEST_F(PollerTest, AnUnreachableCloudIsTriedAgainUntilAPollLands) {
  sim::TcpGate gate(static_cast<std::uint16_t>(cloud_.Port()));
  cloud::SetPartnerURLsFromBase("http://127.0.0.1:" + std::to_string(gate.Port()));
  gate.Close();
  cloud::StatePoller poller(store_, client_, processor_, *lifecycle_, kLongMinute, 5ms);
  poller.Start();
  ASSERT_TRUE(poller.RetryPending());
  // Each try says when the next comes (the failure itself is logged once,
  // its repeats only in a summary).
  ASSERT_TRUE(eventually([&] { return Logged("<poller> the heater cloud could not be reached, trying again in") >= 4; }))
      << LogText();
  EXPECT_EQ(Logged("<poller> loading configuration"), 1u);
  EXPECT_TRUE(processor_.Processed().empty());

  gate.Open();
  ASSERT_TRUE(eventually([&] { return processor_.Processed().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !poller.RetryPending(); }));
  EXPECT_EQ(store_.ConfigurationStores(), 1);
  EXPECT_GE(Logged("<poller> the heater cloud could not be reached, trying again in"), 4u);
  poller.Stop();
}

// A Start whose configuration fetch could not reach the cloud ticks all the
// same; a network that appears makes the retry at once (its own pause is an
// hour, and so is every tick), configuration first, then the poll.
TEST_F(PollerTest, ANetworkThatAppearsBringsTheRetryAtOnceConfigurationFirst) {
  sim::TcpGate gate(static_cast<std::uint16_t>(cloud_.Port()));
  cloud::SetPartnerURLsFromBase("http://127.0.0.1:" + std::to_string(gate.Port()));
  gate.Close();
  cloud::StatePoller poller(store_, client_, processor_, *lifecycle_, kLongMinute, 1h);
  poller.NetworkAppeared();  // before a Start: nothing waits, nothing happens
  poller.Start();
  EXPECT_TRUE(sink_->Contains("<poller> loading configuration"));
  ASSERT_TRUE(poller.RetryPending());
  EXPECT_EQ(store_.ConfigurationStores(), 0);

  gate.Open();
  poller.NetworkAppeared();
  ASSERT_TRUE(eventually([&] { return processor_.Processed().size() == 1; })) << LogText();
  EXPECT_EQ(store_.ConfigurationStores(), 1);
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 1u);
  EXPECT_TRUE(eventually([&] { return !poller.RetryPending(); }));
  // Landed, nothing more comes before the tick.
  poller.NetworkAppeared();
  EXPECT_EQ(Logged("<poller> the network is up, polling now"), 1u);
  poller.Stop();
}

}  // namespace
