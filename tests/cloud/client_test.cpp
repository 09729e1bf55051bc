// The heater cloud client against the fake heater cloud: what goes over the
// wire for each call, how answers and failures come back, and the trace
// rendering.

#include "cloud/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "cloud/urls.hpp"
#include "sim/broker.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/raw_listener.hpp"
#include "support/memory_sink.hpp"

namespace {

using namespace std::chrono_literals;
using sim::HeaterEndpoint;
using ::testing::HasSubstr;
using ::testing::Not;

// Recognisable text, so that the trace test can search the log for it and prove the token does not
// leak there.
constexpr char kHubToken[] = "hub-secret-token";

// "Tue, 05 Mar 2024 14:07:09 GMT"
std::string http_date(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Starts with Sunday, because weekday::c_encoding() counts from Sunday as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Indexed from 0 while a chrono month counts from 1, hence the subtraction below: March is 3 and
  // takes entry 2.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  // What is left after taking off the whole days is the time of day, already in UTC as the date
  // format requires.
  const hh_mm_ss hms(t - day);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}
constexpr char kOAuthToken[] = "oauth-secret-token";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.SetHubToken(kHubToken);
    cloud_.AddOAuthToken(kOAuthToken, 1001);
    cloud::SetPartnerURLsFromBase(cloud_.Url());
    sink_ = std::make_shared<test_support::MemorySink>();
    base::logging::SetSink(sink_);
    base::logging::SetLevel(base::logging::Level::kInfo);
  }
  void TearDown() override {
    base::logging::SetSink(nullptr);
    base::logging::SetLevel(base::logging::Level::kInfo);
  }

  std::unique_ptr<cloud::Client> MakeClient(std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<cloud::Client>(kHubToken, timeout, cloud_.Url() + std::string(cloud::kUsersPath));
  }

  sim::FakeHeaterCloud cloud_{sim::FakeHeaterCloud::DefaultScenario()};
  std::shared_ptr<test_support::MemorySink> sink_;
};

TEST_F(ClientTest, EachCallSendsItsMethodPathHeadersAndBody) {
  auto client = MakeClient();
  // One call and the exact request it has to produce. The users call carries the login's own
  // token, the other three the hub token.
  struct Case {
    const char* name;
    HeaterEndpoint endpoint;
    std::function<bool()> call;
    const char* method;
    const char* body;
    const char* authorization;
    bool json_content;
  };
  const Case cases[] = {
      {"users", HeaterEndpoint::kUsers, [&] { return client->GetUsers(kOAuthToken).ok(); }, "GET", "",
       "Bearer oauth-secret-token", false},
      {"configuration", HeaterEndpoint::kConfiguration, [&] { return client->GetConfiguration(123).ok(); }, "POST",
       R"({"userIds":[123]})", "Bearer hub-secret-token", true},
      {"state", HeaterEndpoint::kState, [&] { return client->GetState(123).ok(); }, "POST",
       R"({"userIds":[123],"withTemperatures":true,"withPowerUsage":true})", "Bearer hub-secret-token", true},
      {"control", HeaterEndpoint::kControl, [&] { return client->SetTemperature(1001, 2001, 3001, 21.5).ok(); },
       "PUT", R"({"users":[{"id":1001,"homes":[{"id":2001,"rooms":[{"id":3001,"targetTemperature":2150}]}]}]})",
       "Bearer hub-secret-token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the earlier cases' requests, so that the count of one below belongs to this call.
    cloud_.ClearRequests();
    EXPECT_TRUE(c.call());
    auto seen = cloud_.Requests();
    // Has to hold before seen[0] is read, and also shows that the call sent no second request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, sim::PathOf(c.endpoint));
    // Compared as text, so field order and number format count: 21.5 degrees have to appear as
    // 2150, without a decimal point.
    EXPECT_EQ(seen[0].body, c.body);
    // ElementsAre demands exactly one value, so a header sent twice fails as well.
    EXPECT_THAT(seen[0].HeaderValues("Authorization"), ::testing::ElementsAre(c.authorization));
    if (c.json_content) {
      EXPECT_THAT(seen[0].HeaderValues("Content-Type"), ::testing::ElementsAre("application/json"));
    } else {
      EXPECT_FALSE(seen[0].Header("Content-Type").has_value());
    }
  }
}

TEST_F(ClientTest, SuccessfulAnswersAreDecoded) {
  auto client = MakeClient();

  auto user = client->GetUsers(kOAuthToken);
  ASSERT_TRUE(user.ok()) << user.error().text();
  EXPECT_EQ(*user, 1001);

  auto state = client->GetState(1001);
  ASSERT_TRUE(state.ok()) << state.error().text();
  // The chain of optional lists and front() calls below relies on this; on an incomplete record it
  // would read from empty optionals.
  ASSERT_TRUE(state->IsValid());
  const auto& room = state->Users->front().Homes->front().Rooms->front();
  // Temperatures come in hundredths of a degree: 2150 is 21.5 degrees.
  EXPECT_EQ(room.Temperature, 2150);
  EXPECT_EQ(room.TargetTemperature, 2200);
  EXPECT_EQ(room.Devices->at(1).PowerUsage.Energy, 2500);

  auto configuration = client->GetConfiguration(1001);
  ASSERT_TRUE(configuration.ok()) << configuration.error().text();
  ASSERT_TRUE(configuration->IsValid());
  EXPECT_EQ(configuration->Users->front().Homes->front().Rooms->at(1).Devices->front().Name, "Bedroom");
}

TEST_F(ClientTest, AUsersAnswerWithoutIdIsUserZero) {
  cloud_.SetFault(HeaterEndpoint::kUsers, sim::Fault{200, "{}"});
  auto user = MakeClient()->GetUsers(kOAuthToken);
  ASSERT_TRUE(user.ok()) << user.error().text();
  // A missing ID reads as 0 and the call still succeeds, so a caller has to treat 0 as "no user"
  // by itself.
  EXPECT_EQ(*user, 0);
}

TEST_F(ClientTest, SetTemperatureSendsHundredthsUnroundedAndLogsTheSetting) {
  auto client = MakeClient();
  ASSERT_TRUE(client->SetTemperature(1001, 2001, 3002, 21.5).ok());
  EXPECT_TRUE(sink_->Contains("<client> setting temperature: 21.500000 on home ID: 2001 and room ID: 3002"));
  // Room 3002 is the second room of the scenario; reading it back shows that the fake cloud
  // understood the request.
  EXPECT_EQ(cloud_.Scenario().users[0].homes[0].rooms[1].target_temperature, 2150);

  cloud_.ClearRequests();
  // 21.125 degrees are 2112.5 hundredths. The half is sent as it is, where rounding to whole
  // hundredths would give 2112 or 2113.
  ASSERT_TRUE(client->SetTemperature(1001, 2001, 3001, 21.125).ok());
  auto seen = cloud_.RequestsTo(HeaterEndpoint::kControl);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"users":[{"id":1001,"homes":[{"id":2001,"rooms":[{"id":3001,"targetTemperature":2112.5}]}]}]})");
}

TEST_F(ClientTest, AnswersOutside2xxFailWithStatusAndBody) {
  auto client = MakeClient();
  struct Case {
    HeaterEndpoint endpoint;
    int status;
    const char* body;
    std::function<base::Error()> call;
    std::string want;
  };
  auto error_of = [](const auto& result) { return result.ok() ? base::Error("no error") : result.error(); };
  const Case cases[] = {
      {HeaterEndpoint::kUsers, 401, R"({"message":"denied"})", [&] { return error_of(client->GetUsers("x")); },
       R"(<client> could not get users. status code: 401, response body: {"message":"denied"})"},
      {HeaterEndpoint::kConfiguration, 500, "oops", [&] { return error_of(client->GetConfiguration(1001)); },
       "<client> could not get configuration. status code: 500, response body: oops"},
      {HeaterEndpoint::kState, 500, "oops", [&] { return error_of(client->GetState(1001)); },
       "<client> could not get state. status code: 500, response body: oops"},
      {HeaterEndpoint::kState, 302, "", [&] { return error_of(client->GetState(1001)); },
       "<client> could not get state. status code: 302, response body: "},
      {HeaterEndpoint::kControl, 503, "busy", [&] { return error_of(client->SetTemperature(1001, 2001, 3001, 20)); },
       "<client> could not set temperature. status code: 503, response body: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    cloud_.FailEndpoint(c.endpoint, c.status, c.body, 1);
    EXPECT_EQ(c.call().text(), c.want);
  }
}

TEST_F(ClientTest, UnreadableBodiesFailWithTheReadersError) {
  auto client = MakeClient();
  // 204 is in the success range, but a state has to be parsed from the body, so an empty one fails
  // in the JSON reader and not on the status.
  cloud_.FailEndpoint(HeaterEndpoint::kState, 204, "", 1);
  auto empty = client->GetState(1001);
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().text(), HasSubstr("unexpected end of input"));

  // Valid JSON with a fraction where the record holds whole hundredths; it is refused, not cut
  // down to 21.
  cloud_.SetFault(HeaterEndpoint::kState, sim::Fault{200, R"({"users":[{"id":1,"homes":[{"id":2,"rooms":[{"id":3,"temperature":21.5}]}]}]})", "application/json", {}, 1});
  EXPECT_FALSE(client->GetState(1001).ok());

  // The status is fine, so the failure comes from the content alone.
  cloud_.SetFault(HeaterEndpoint::kConfiguration, sim::Fault{200, "not json", "text/plain", {}, 1});
  EXPECT_FALSE(client->GetConfiguration(1001).ok());
  // A 2xx control answer is success whatever its body.
  cloud_.SetFault(HeaterEndpoint::kControl, sim::Fault{204, "", "text/plain", {}, 1});
  EXPECT_TRUE(client->SetTemperature(1001, 2001, 3001, 20).ok());
}

// The answer is held until the end of the test: the time-out is the only way
// out of the call.
TEST_F(ClientTest, ACallWithoutAnswerFailsAtTheTimeOut) {
  auto client = MakeClient(300ms);
  cloud_.HoldEndpoint(HeaterEndpoint::kState, 1);
  auto state = client->GetState(1001);
  ASSERT_FALSE(state.ok());
  EXPECT_THAT(state.error().text(), HasSubstr("Timeout"));
  EXPECT_THAT(state.error().text(), HasSubstr(cloud::StateURL()));
}

// An answer body past the limit is cut off and the call fails; one at the
// limit is read whole.
TEST_F(ClientTest, AnAnswerBodyPastTheLimitFailsTheCall) {
  auto client = MakeClient();
  const std::size_t limit = cloud::http::Client::kMaxBodyBytes;
  const std::string users = R"({"users":[{"id":1001}]})";
  // Pads the JSON with trailing blanks, which the reader ignores, to exactly the limit: the body
  // is as large as allowed and still decodes.
  cloud_.SetFault(HeaterEndpoint::kState, sim::Fault{200, users + std::string(limit - users.size(), ' ')});
  ASSERT_TRUE(client->GetState(1001).ok());

  // One blank more than before. The content would still parse, so the failure can come from the
  // size alone.
  cloud_.SetFault(HeaterEndpoint::kState, sim::Fault{200, users + std::string(limit - users.size() + 1, ' ')});
  auto state = client->GetState(1001);
  ASSERT_FALSE(state.ok());
  // The figure is 8 MiB written out, 8 times 1024 times 1024, and has to follow if kMaxBodyBytes
  // changes.
  EXPECT_THAT(state.error().text(), HasSubstr("answer body larger than 8388608 bytes"));
  EXPECT_THAT(state.error().text(), HasSubstr(cloud::StateURL()));
}

TEST_F(ClientTest, CancelAbandonsACallInFlightAndFailsEveryLaterCall) {
  auto client = MakeClient(60s);
  cloud_.HoldEndpoint(HeaterEndpoint::kState, 1);
  auto in_flight = std::async(std::launch::async, [&] { return client->GetState(1001); });
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 1, 10s));
  const auto cancelled_at = std::chrono::steady_clock::now();
  client->Cancel();
  // Bounded far above the tenth of a second a cancel takes; the figure is printed.
  ASSERT_EQ(in_flight.wait_for(5s), std::future_status::ready);
  std::printf("[ figure   ] cancel to failed call: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - cancelled_at)
                                         .count()));
  auto state = in_flight.get();
  ASSERT_FALSE(state.ok());
  EXPECT_THAT(state.error().text(), HasSubstr("cancelled"));

  cloud_.ClearRequests();
  auto status_of = [](const auto& result) -> base::Status {
    if (result.ok()) return {};
    return result.error();
  };
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  } cases[] = {
      {"users", [&] { return status_of(client->GetUsers(kOAuthToken)); }},
      {"configuration", [&] { return status_of(client->GetConfiguration(1001)); }},
      {"state", [&] { return status_of(client->GetState(1001)); }},
      {"control", [&] { return client->SetTemperature(1001, 2001, 3001, 20); }},
  };
  for (const auto& c : cases) {
    base::Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_THAT(st.error().text(), HasSubstr("cancelled")) << c.name;
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(ClientTest, NoServerIsATransportFailure) {
  // A free port on this machine with nothing listening, so the connection is refused at once and
  // no time-out has to pass.
  cloud::SetPartnerURLsFromBase("http://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort()));
  auto client = MakeClient();
  EXPECT_FALSE(client->GetState(1001).ok());
  EXPECT_FALSE(client->SetTemperature(1001, 2001, 3001, 20).ok());
}

TEST_F(ClientTest, ANullAnswerIsAnEmptyRecord) {
  auto client = MakeClient();
  cloud_.SetFault(HeaterEndpoint::kConfiguration, sim::Fault{200, "null", "application/json", {}, 1});
  auto configuration = client->GetConfiguration(1001);
  ASSERT_TRUE(configuration.ok()) << configuration.error().text();
  // A caller has to check IsValid() as well as ok(): "null" decodes without an error but holds no
  // users.
  EXPECT_FALSE(configuration->IsValid());
  cloud_.SetFault(HeaterEndpoint::kState, sim::Fault{200, "null", "application/json", {}, 1});
  auto state = client->GetState(1001);
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(cloud::Count(state->Users), 0u);
}

// The rendering goes into one log line each: its line breaks are escaped.
TEST_F(ClientTest, TraceRendersPartnerCallsWithTheTokenMasked) {
  base::logging::SetLevel(base::logging::Level::kTrace);
  auto client = MakeClient();
  ASSERT_TRUE(client->GetState(1001).ok());
  ASSERT_TRUE(client->GetConfiguration(1001).ok());

  EXPECT_TRUE(sink_->Contains("<client> state request: POST /api/control/edge/proxy/adax/state HTTP/1.1\\r\\n"));
  EXPECT_TRUE(sink_->Contains("<client> configuration request: POST /api/control/edge/proxy/adax/configuration HTTP/1.1\\r\\n"));
  EXPECT_TRUE(sink_->Contains("Authorization: [masked]\\r\\n"));
  EXPECT_TRUE(sink_->Contains("\\r\\n\\r\\n{\"userIds\":[1001],\"withTemperatures\":true,\"withPowerUsage\":true}"));
  EXPECT_TRUE(sink_->Contains("<client> state response: HTTP/1.1 200 OK\\r\\n"));
  EXPECT_TRUE(sink_->Contains("<client> configuration response: HTTP/1.1 200 OK\\r\\n"));
  EXPECT_TRUE(sink_->Contains("\"name\":\"Living room window\""));
  for (const auto& entry : sink_->Entries()) {
    EXPECT_THAT(entry, Not(HasSubstr(kHubToken)));
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << entry;
  }
}

TEST_F(ClientTest, BelowTraceNothingIsRendered) {
  base::logging::SetLevel(base::logging::Level::kDebug);
  auto client = MakeClient();
  ASSERT_TRUE(client->GetState(1001).ok());
  ASSERT_TRUE(client->GetConfiguration(1001).ok());
  ASSERT_TRUE(client->GetUsers(kOAuthToken).ok());
  for (const auto& entry : sink_->Entries()) {
    EXPECT_THAT(entry, Not(HasSubstr("request:")));
    EXPECT_THAT(entry, Not(HasSubstr("response:")));
    EXPECT_THAT(entry, Not(HasSubstr("HTTP/1.1")));
  }
}

// Every way a call can fail comes back with its kind, status and Retry-After
// as a value, and says whether it is worth another try. Each row's other end
// decides the outcome by itself: a time-out row's peer never answers (the
// client's short time-out is the only way out), every other row's peer
// answers or closes at once (the long time-out is only a bound).
TEST_F(ClientTest, FailuresSayWhatTheyAre) {
  using cloud::http::FailureKind;
  auto quick = MakeClient(300ms);
  auto patient = MakeClient(30s);
  auto failure_of = [](const base::Status& st) -> cloud::http::Failure {
    if (st.ok()) return {FailureKind::kOther, -1};
    const auto* f = cloud::http::FailureOf(st.error());
    return f != nullptr ? *f : cloud::http::Failure{FailureKind::kOther, -2};
  };
  const auto at = [](const char* scheme, std::uint16_t port) {
    cloud::SetPartnerURLsFromBase(std::string(scheme) + "://127.0.0.1:" + std::to_string(port));
  };
  sim::RawListener closing(sim::RawListener::Answer::kClose);
  sim::RawListener plain(sim::RawListener::Answer::kPlainText);
  sim::RawListener silent(sim::RawListener::Answer::kNothing);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    FailureKind kind;
    std::int32_t status;
    std::optional<std::chrono::seconds> retry_after;
    bool retryable;
  } cases[] = {
      {"400", [&] { cloud_.FailEndpoint(HeaterEndpoint::kControl, 400, "bad", 1); }, FailureKind::kStatus, 400,
       std::nullopt, false},
      {"404", [&] { cloud_.FailEndpoint(HeaterEndpoint::kControl, 404, "", 1); }, FailureKind::kStatus, 404,
       std::nullopt, false},
      {"500", [&] { cloud_.FailEndpoint(HeaterEndpoint::kControl, 500, "oops", 1); }, FailureKind::kStatus, 500,
       std::nullopt, true},
      {"502", [&] { cloud_.FailEndpoint(HeaterEndpoint::kControl, 502, "", 1); }, FailureKind::kStatus, 502,
       std::nullopt, true},
      {"504", [&] { cloud_.FailEndpoint(HeaterEndpoint::kControl, 504, "", 1); }, FailureKind::kStatus, 504,
       std::nullopt, true},
      // A Retry-After that is not a 429 or 503 is carried but holds nothing back.
      {"500 with Retry-After",
       [&] {
         cloud_.SetFault(HeaterEndpoint::kControl,
                         sim::Fault{500, "", "text/plain", {}, 1, false, {{"Retry-After", "7"}}});
       },
       FailureKind::kStatus, 500, std::chrono::seconds(7), true},
      // Held until the table is done: no answer comes while the client waits.
      {"time-out", [&] { cloud_.HoldEndpoint(HeaterEndpoint::kControl, 1); }, FailureKind::kTimeout, 0,
       std::nullopt, true},
      {"refused connection", [&] { at("http", sim::FreeLoopbackPort()); }, FailureKind::kConnect, 0, std::nullopt,
       true},
      // A connection the other end closes before any answer (an outage, a
      // restart behind a balancer): worth another try.
      {"connection closed without an answer", [&] { at("http", closing.Port()); }, FailureKind::kConnect, 0,
       std::nullopt, true},
      // A TLS handshake with a peer that does not speak TLS: a broken
      // connection, worth another try.
      {"TLS hello answered in plain text", [&] { at("https", plain.Port()); }, FailureKind::kConnect, 0,
       std::nullopt, true},
      {"TLS hello answered by a close", [&] { at("https", closing.Port()); }, FailureKind::kConnect, 0,
       std::nullopt, true},
      // A TLS hello that gets no answer at all: a time-out.
      {"TLS hello without an answer", [&] { at("https", silent.Port()); }, FailureKind::kTimeout, 0, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::SetPartnerURLsFromBase(cloud_.Url());
    c.arrange();
    auto& client = c.kind == FailureKind::kTimeout ? quick : patient;
    const auto failure = failure_of(client->SetTemperature(1001, 2001, 3001, 20));
    EXPECT_EQ(failure.kind, c.kind) << cloud::http::FailureKindName(failure.kind);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.retry_after, c.retry_after);
    EXPECT_EQ(failure.Retryable(), c.retryable);
  }
  cloud_.Release(HeaterEndpoint::kControl);
  // The record survives an error that wraps it.
  cloud::SetPartnerURLsFromBase(cloud_.Url());
  cloud_.FailEndpoint(HeaterEndpoint::kState, 503, "", 1);
  auto state = patient->GetState(1001);
  ASSERT_FALSE(state.ok());
  const auto* wrapped = cloud::http::FailureOf(base::Error::Wrap(state.error(), "<poller> getting state"));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->status, 503);

  auto too_large = MakeClient();
  const std::string big(cloud::http::Client::kMaxBodyBytes + 1, ' ');
  cloud_.SetFault(HeaterEndpoint::kState, sim::Fault{200, big, "application/json", {}, 1});
  auto answer = too_large->GetState(1001);
  ASSERT_FALSE(answer.ok());
  ASSERT_NE(cloud::http::FailureOf(answer.error()), nullptr);
  EXPECT_EQ(cloud::http::FailureOf(answer.error())->kind, FailureKind::kTooLarge);
  EXPECT_FALSE(cloud::http::FailureOf(answer.error())->Retryable());

  too_large->Cancel();
  auto cancelled = too_large->GetState(1001);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cloud::http::FailureOf(cancelled.error())->kind, FailureKind::kCancelled);
}

// After a 429 or 503 with Retry-After no call goes to that API before the time
// it named; the other API is not held back. Time is the test's own clock.
TEST_F(ClientTest, ARetryAfterHoldsItsApiBackUntilItsTime) {
  using cloud::http::FailureKind;
  std::atomic<std::int64_t> now_s{1000};
  cloud::Client::Options options;
  options.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load())); };
  cloud::Client client(kHubToken, 10s, cloud_.Url() + std::string(cloud::kUsersPath), options);

  struct Case {
    const char* name;
    int status;
    std::string retry_after;  // empty: an HTTP date hold_s from the real clock's now
    std::int64_t hold_s;      // 0: not held back
  } cases[] = {
      {"429 seconds", 429, "6", 6},
      {"503 seconds", 503, "120", 120},
      {"503 HTTP date", 503, "", 30},
      {"429 past the hour", 429, "86400", 3600},
      {"429 junk", 429, "later", 0},
      {"500 seconds", 500, "60", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_s += 7200;  // every earlier hold is over
    cloud_.ClearRequests();
    // A date is read against the real clock at some moment between `before`
    // and `after`; the hold is bounded by both, so the clock may move on (or
    // be stepped forward) meanwhile.
    const auto before = std::chrono::system_clock::now();
    const auto date = std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(c.hold_s);
    const std::string retry_after = c.retry_after.empty() ? http_date(date) : c.retry_after;
    cloud_.SetFault(HeaterEndpoint::kControl,
                    sim::Fault{c.status, "", "text/plain", {}, 1, false, {{"Retry-After", retry_after}}});
    ASSERT_FALSE(client.SetTemperature(1001, 2001, 3001, 20).ok());
    const auto after = std::chrono::system_clock::now();

    if (c.hold_s == 0) {
      EXPECT_EQ(client.PaceLeft(cloud::Client::Api::kPartner), 0s);
      EXPECT_TRUE(client.GetState(1001).ok());
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::seconds>(client.PaceLeft(cloud::Client::Api::kPartner));
    if (c.retry_after.empty()) {
      // Whole seconds, rounded up: never earlier than the date.
      EXPECT_GE(left, std::chrono::ceil<std::chrono::seconds>(date - after));
      EXPECT_LE(left, std::chrono::ceil<std::chrono::seconds>(date - before));
      ASSERT_GE(left.count(), 2) << "the real clock moved on by most of the hold";
    } else {
      EXPECT_EQ(left.count(), c.hold_s);
    }
    now_s += left.count() - 1;
    auto held = client.GetState(1001);
    ASSERT_FALSE(held.ok());
    const auto* failure = cloud::http::FailureOf(held.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, FailureKind::kPaced);
    EXPECT_EQ(failure->retry_after, 1s);
    EXPECT_TRUE(failure->Retryable());
    EXPECT_FALSE(client.GetConfiguration(1001).ok());
    EXPECT_EQ(client.SetTemperature(1001, 2001, 3001, 21).error().text(),
              "<client> could not set temperature: the heater cloud asked to wait, 1 s left");
    // The users API keeps its own pace.
    EXPECT_TRUE(client.GetUsers(kOAuthToken).ok());
    EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kControl), 1u);
    EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 0u);
    EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 0u);

    now_s += 1;
    EXPECT_TRUE(client.GetState(1001).ok());
    EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kState), 1u);
  }

  // The users API's own 429 holds only the users API.
  now_s += 7200;
  cloud_.SetFault(HeaterEndpoint::kUsers, sim::Fault{429, "", "text/plain", {}, 1, false, {{"Retry-After", "30"}}});
  ASSERT_FALSE(client.GetUsers(kOAuthToken).ok());
  auto held = client.GetUsers(kOAuthToken);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(cloud::http::FailureOf(held.error())->kind, FailureKind::kPaced);
  EXPECT_TRUE(client.GetState(1001).ok());
}

// Consecutive calls ride one kept connection; a call after an abandoned
// transfer (an answer cut off at the body limit) connects afresh; calls at
// once each get a connection of their own.
TEST_F(ClientTest, ConnectionsAreKeptBetweenCalls) {
  auto client = MakeClient();
  // A login's calls: the users API, the configuration, the state (served by
  // one host here, as both APIs are by the fake).
  ASSERT_TRUE(client->GetUsers(kOAuthToken).ok());
  ASSERT_TRUE(client->GetConfiguration(1001).ok());
  ASSERT_TRUE(client->GetState(1001).ok());
  ASSERT_TRUE(client->GetState(1001).ok());
  ASSERT_TRUE(client->SetTemperature(1001, 2001, 3001, 20).ok());
  // An error answer with a body leaves the connection usable.
  cloud_.FailEndpoint(HeaterEndpoint::kState, 500, std::string(100000, 'x'), 1);
  ASSERT_FALSE(client->GetState(1001).ok());
  ASSERT_TRUE(client->GetState(1001).ok());
  EXPECT_EQ(cloud_.Requests().size(), 7u);
  EXPECT_EQ(cloud_.ConnectionsSeen(), 1u);

  cloud_.SetFault(HeaterEndpoint::kState,
                  sim::Fault{200, std::string(cloud::http::Client::kMaxBodyBytes + 1, ' '), "application/json", {}, 1});
  auto cut = client->GetState(1001);
  ASSERT_FALSE(cut.ok());
  ASSERT_NE(cloud::http::FailureOf(cut.error()), nullptr);
  ASSERT_EQ(cloud::http::FailureOf(cut.error())->kind, cloud::http::FailureKind::kTooLarge);
  ASSERT_TRUE(client->GetState(1001).ok());
  EXPECT_EQ(cloud_.ConnectionsSeen(), 2u);

  cloud_.ClearRequests();
  auto slow = MakeClient(10s);
  cloud_.HoldEndpoint(HeaterEndpoint::kState, 1);
  auto held = std::async(std::launch::async, [&] { return slow->GetState(1001).ok(); });
  ASSERT_TRUE(cloud_.WaitForRequests(HeaterEndpoint::kState, 1, 10s));
  EXPECT_TRUE(slow->GetConfiguration(1001).ok());
  cloud_.Release(HeaterEndpoint::kState);
  EXPECT_TRUE(held.get());
  EXPECT_EQ(cloud_.ConnectionsSeen(), 2u);
  // Both connections stay for later calls.
  EXPECT_TRUE(slow->GetState(1001).ok());
  EXPECT_TRUE(slow->GetState(1001).ok());
  EXPECT_EQ(cloud_.ConnectionsSeen(), 2u);
}

// A huge error page is quoted by its first 512 bytes, marked as cut, whatever
// its bytes; the line that logs the failure stays short and one line.
TEST_F(ClientTest, AFailedAnswersBodyIsQuotedCut) {
  auto client = MakeClient();
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"5 MB page", "<html>" + std::string(5000000 - 6, 'p')},
      {"8 MiB of 0xFF", std::string(8u << 20, '\xff')},
      {"newlines", std::string(600, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    cloud_.FailEndpoint(HeaterEndpoint::kState, 500, c.body, 1);
    auto state = client->GetState(1001);
    ASSERT_FALSE(state.ok());
    const std::string& text = state.error().text();
    const std::string head = "<client> could not get state. status code: 500, response body: ";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size()),
              c.body.substr(0, 512) + "... [cut, " + std::to_string(c.body.size()) + " bytes in all]");
    base::logging::Error("<poller> getting state", {{"error", state.error()}});
    const auto entries = sink_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_LT(entries[0].size(), 4096u);
    EXPECT_EQ(std::count(entries[0].begin(), entries[0].end(), '\n'), 1);
  }
  // A body within the limit is quoted whole.
  cloud_.FailEndpoint(HeaterEndpoint::kState, 500, std::string(512, 'b'), 1);
  auto state = client->GetState(1001);
  ASSERT_FALSE(state.ok());
  EXPECT_THAT(state.error().text(), ::testing::EndsWith("response body: " + std::string(512, 'b')));
}

// A client whose hub token the cloud bridge renews: `answers` are what the
// bridge hands out, one per ask (the last one again once they run out).
struct RenewingClient {
  RenewingClient(sim::FakeHeaterCloud& cloud, std::vector<base::Result<std::string>> answers)
      : answers_(std::move(answers)) {
    cloud::Client::Options options;
    options.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load())); };
    options.token_fetch = [this](std::stop_token) {
      const std::size_t n = asks.fetch_add(1);
      return answers_[std::min(n, answers_.size() - 1)];
    };
    client = std::make_unique<cloud::Client>(kHubToken, 10s, cloud.Url() + std::string(cloud::kUsersPath), options);
  }
  std::atomic<std::int64_t> now_s{1000};
  std::atomic<std::size_t> asks{0};
  std::vector<base::Result<std::string>> answers_;
  std::unique_ptr<cloud::Client> client;
};

std::vector<std::string> Bearers(const std::vector<sim::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Header("Authorization").value_or(""));
  return out;
}

// Every partner call refused with 401 or 403 asks the bridge once and is made
// once more with the new token, which the calls after it carry.
TEST_F(ClientTest, ARefusedHubTokenIsRenewedAndTheCallMadeOnceMore) {
  using Call = std::function<bool(cloud::Client&)>;
  struct Case {
    const char* name;
    HeaterEndpoint endpoint;
    Call call;
  } calls[] = {
      {"state", HeaterEndpoint::kState, [](cloud::Client& c) { return c.GetState(1001).ok(); }},
      {"configuration", HeaterEndpoint::kConfiguration,
       [](cloud::Client& c) { return c.GetConfiguration(1001).ok(); }},
      {"control", HeaterEndpoint::kControl,
       [](cloud::Client& c) { return c.SetTemperature(1001, 2001, 3001, 21.5).ok(); }},
  };
  for (int status : {401, 403}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      cloud_.SetHubToken("second-token", status);
      cloud_.ClearRequests();
      sink_->Clear();
      RenewingClient renewing(cloud_, {std::string("second-token")});
      ASSERT_TRUE(c.call(*renewing.client));
      EXPECT_EQ(Bearers(cloud_.RequestsTo(c.endpoint)),
                (std::vector<std::string>{"Bearer hub-secret-token", "Bearer second-token"}));
      EXPECT_EQ(renewing.asks.load(), 1u);
      EXPECT_EQ(renewing.client->HubTokenNow(), "second-token");
      EXPECT_EQ(renewing.client->Health().Current().code, "");
      EXPECT_TRUE(sink_->Contains("<client> the partner proxy refused the hub token (status " +
                                  std::to_string(status) + ")"));
      // The next calls carry the new token at once.
      ASSERT_TRUE(renewing.client->GetState(1001).ok());
      EXPECT_EQ(cloud_.RequestsTo(HeaterEndpoint::kState).back().Header("Authorization"), "Bearer second-token");
      EXPECT_EQ(renewing.asks.load(), 1u);
    }
  }
}

// A new token refused too is the call's answer: one more call, no loop; the
// calls after it ask the bridge only at the token's pace. A bridge that does
// not answer leaves the old token. The app's error says so until a call is
// answered.
TEST_F(ClientTest, ATokenRefusedAgainFailsTheCallAndIsAskedForAgainOnlyAtThePace) {
  cloud_.SetHubToken("wanted-token");
  RenewingClient renewing(cloud_, {std::string("another-token"),
                                   base::Error("token loader: failed to retrieve hub token: request timed out"),
                                   std::string("wanted-token")});
  cloud::Client& client = *renewing.client;

  auto state = client.GetState(1001);
  ASSERT_FALSE(state.ok());
  ASSERT_NE(cloud::http::FailureOf(state.error()), nullptr);
  EXPECT_EQ(cloud::http::FailureOf(state.error())->status, 401);
  EXPECT_EQ(Bearers(cloud_.RequestsTo(HeaterEndpoint::kState)),
            (std::vector<std::string>{"Bearer hub-secret-token", "Bearer another-token"}));
  EXPECT_EQ(renewing.asks.load(), 1u);
  EXPECT_EQ(client.Health().Current().code, cloud::kTokenRefusedCode);

  // Within the minute: refused, nothing asked.
  cloud_.ClearRequests();
  renewing.now_s += 59;
  EXPECT_FALSE(client.SetTemperature(1001, 2001, 3001, 20).ok());
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kControl), 1u);
  EXPECT_EQ(renewing.asks.load(), 1u);

  // The next ask brings nothing: the old token stays, one call only.
  cloud_.ClearRequests();
  renewing.now_s += 1;
  EXPECT_FALSE(client.GetConfiguration(1001).ok());
  EXPECT_EQ(renewing.asks.load(), 2u);
  EXPECT_EQ(client.HubTokenNow(), "another-token");
  EXPECT_EQ(cloud_.CountOf(HeaterEndpoint::kConfiguration), 1u);

  // The wait has doubled: two minutes.
  renewing.now_s += 119;
  EXPECT_FALSE(client.GetState(1001).ok());
  EXPECT_EQ(renewing.asks.load(), 2u);
  renewing.now_s += 1;
  cloud_.ClearRequests();
  EXPECT_TRUE(client.GetState(1001).ok());
  EXPECT_EQ(renewing.asks.load(), 3u);
  EXPECT_EQ(Bearers(cloud_.RequestsTo(HeaterEndpoint::kState)),
            (std::vector<std::string>{"Bearer another-token", "Bearer wanted-token"}));
  EXPECT_EQ(client.Health().Current().code, "");
}

// The users API answers for the user's own OAuth token: its 401 or 403 ends
// the call as it is, and the hub token is not asked for.
TEST_F(ClientTest, AUsersApiRefusalIsNoHubTokenMatter) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    RenewingClient renewing(cloud_, {std::string("never-used")});
    cloud_.FailEndpoint(HeaterEndpoint::kUsers, status, R"({"message":"denied"})", 1);
    auto user = renewing.client->GetUsers(kOAuthToken);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(cloud::http::FailureOf(user.error())->status, status);
    EXPECT_EQ(renewing.asks.load(), 0u);
    EXPECT_EQ(renewing.client->HubTokenNow(), kHubToken);
    EXPECT_EQ(renewing.client->Health().Current().code, "");
  }
}

TEST(PartnerURLs, EnvironmentSelectsBaseAndOverridesReplaceIt) {
  ::unsetenv(cloud::kPartnerApiUrlEnv);
  ::unsetenv(cloud::kHeaterApiUrlEnv);
  // Read after both variables were removed, so these are the built-in addresses and not settings
  // of the machine running the test.
  const std::string prod = cloud::PartnerApiBaseURL("prod");
  const std::string beta = cloud::PartnerApiBaseURL("beta");
  EXPECT_THAT(prod, ::testing::StartsWith("https://"));
  EXPECT_THAT(beta, ::testing::StartsWith("https://"));
  EXPECT_NE(prod, beta);
  EXPECT_THAT(cloud::UsersURL(), ::testing::StartsWith("https://"));
  struct Case {
    const char* environment;
    // A reference to one of the two strings above, which outlive the loop; each case names its
    // expected base without a copy.
    const std::string& base;
  };
  // Matching is exact: "beta" selects the beta base, and whatever else, "Beta" and the empty name
  // included, falls back to production.
  for (const Case& c : {Case{"beta", beta}, Case{"prod", prod}, Case{"", prod}, Case{"Beta", prod},
                        Case{"staging", prod}}) {
    SCOPED_TRACE(c.environment);
    // Changes the addresses for the whole process; ClientTest sets its own in SetUp and so does
    // not depend on what is left here.
    cloud::SetPartnerURLs(c.environment);
    EXPECT_EQ(cloud::ConfigurationURL(), c.base + "/api/control/edge/proxy/adax/configuration");
    EXPECT_EQ(cloud::StateURL(), c.base + "/api/control/edge/proxy/adax/state");
    EXPECT_EQ(cloud::ControlURL(), c.base + "/api/control/edge/proxy/adax/control");
  }

  ::setenv(cloud::kPartnerApiUrlEnv, "http://127.0.0.1:8080/", 1);
  ::setenv(cloud::kHeaterApiUrlEnv, "http://127.0.0.1:8081", 1);
  for (const char* environment : {"beta", "prod"}) {
    cloud::SetPartnerURLs(environment);
    // The override ends in a slash and the path begins with one, yet the result has a single
    // slash, so the base is trimmed before joining.
    EXPECT_EQ(cloud::StateURL(), "http://127.0.0.1:8080/api/control/edge/proxy/adax/state");
  }
  // The users address has a variable of its own and is unaffected by the partner override.
  EXPECT_EQ(cloud::UsersURL(), "http://127.0.0.1:8081/r-api/rest/users");
  // An empty override counts as unset.
  ::setenv(cloud::kPartnerApiUrlEnv, "", 1);
  // Back to the built-in beta base, the same value as before the override was set.
  EXPECT_EQ(cloud::PartnerApiBaseURL("beta"), beta);
  ::unsetenv(cloud::kPartnerApiUrlEnv);
  ::unsetenv(cloud::kHeaterApiUrlEnv);
}

}  // namespace
