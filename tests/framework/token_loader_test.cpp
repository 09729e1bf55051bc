/*
 * Tests the token loader from its configuration defaults to its conversation with a simulated
 * cloud bridge. Two plain tests check how settings are filled in and how durations are written;
 * the fixture's tests run LoadToken against a broker shared by the suite. Most of these start a
 * sim::CloudBridge with a chosen behaviour, load a token, then compare the result with the
 * requests the bridge received and the lines LogCapture counted. The bridge must exist before
 * LoadToken is called, because it has to be there to see the first request.
 */
#include "framework/token_loader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/logger.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "bus/sync_client.hpp"
#include "sim/broker.hpp"
#include "sim/cloud_bridge.hpp"

namespace {

using test_support::LogCapture;

using namespace std::chrono_literals;
using token::TokenLoaderConfig;

// Used alone, this prefix matches a retry line with any delay, which suits the tests expecting
// none; tests that expect retries append the delay to it.
constexpr char kRetryLine[] = "token loader: CloudBridge is not responding, retrying in ";

// An empty URI, zero attempts and a zero delay count as not set and are replaced, while negative
// values stay as given. The client id gets its suffix in every row, and an empty id takes the
// resource name first: "adax" with no id becomes "adax_hub_token_loader", and with both empty only
// "_hub_token_loader" is left.
TEST(TokenLoaderConfig, Defaults) {
  struct Case {
    const char* name;
    TokenLoaderConfig in;
    TokenLoaderConfig want;
  };
  // Builds both the input and the expected settings. User name and password are the same in every
  // row, so the checks below compare them with literals.
  auto cfg = [](std::string res, std::string uri, std::string id, std::int32_t attempts,
                std::chrono::nanoseconds delay) {
    TokenLoaderConfig c;
    c.ResourceName = std::move(res);
    c.ServerURI = std::move(uri);
    c.Username = "user";
    c.Password = "pass";
    c.ClientID = std::move(id);
    c.Attempts = attempts;
    c.RetryDelay = delay;
    return c;
  };
  Case cases[] = {
      {"all empty", cfg("adax", "", "", 0, 0s),
       cfg("adax", "tcp://localhost:1883", "adax_hub_token_loader", 7, 30s)},
      {"adapter's settings", cfg("adax", "tcp://10.0.0.1:1884", "adax_abc", 0, 10s),
       cfg("adax", "tcp://10.0.0.1:1884", "adax_abc_hub_token_loader", 7, 10s)},
      {"all given", cfg("x", "tcp://127.0.0.1:1", "id", 2, 1ns), cfg("x", "tcp://127.0.0.1:1", "id_hub_token_loader", 2, 1ns)},
      {"negatives kept", cfg("", "", "", -1, -1s), cfg("", "tcp://localhost:1883", "_hub_token_loader", -1, -1s)},
  };
  for (const auto& c : cases) {
    auto loader = token::NewTokenLoader(c.in);
    const auto& got = loader->Config();
    EXPECT_EQ(got.ResourceName, c.want.ResourceName) << c.name;
    EXPECT_EQ(got.ServerURI, c.want.ServerURI) << c.name;
    EXPECT_EQ(got.Username, "user") << c.name;
    EXPECT_EQ(got.Password, "pass") << c.name;
    EXPECT_EQ(got.ClientID, c.want.ClientID) << c.name;
    EXPECT_EQ(got.Attempts, c.want.Attempts) << c.name;
    EXPECT_EQ(got.RetryDelay, c.want.RetryDelay) << c.name;
    // No row sets RequestTimeout, so this checks the value a caller gets without choosing one.
    EXPECT_EQ(got.RequestTimeout, 5s) << c.name;
  }
}

// From a minute up the smaller units are written even when zero (1h0m0s); below a second the unit
// shrinks to ms, µs or ns, and fractions lose their trailing zeros. The INT64_MIN row matters
// because its magnitude, 9223372036854775808 ns, is one more than int64 can hold, so simply
// negating the value would overflow.
TEST(TokenLoader, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {10s, "10s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4s + 5ms, "2h3m4.005s"},
      {1250us, "1.25ms"},
      {1500ns, "1.5\u00b5s"},
      {100ns, "100ns"},
      {-5s, "-5s"},
      {-250ms, "-250ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count identifies the failing row, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(token::FormatDuration(c.d), c.want) << c.d.count();
}

// Owns one broker for the whole suite, so its log grows from test to test and a search in it must
// use something only the current test writes, such as its client id.
class TokenLoaderBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new sim::Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  // Settings with short waits; the test id keeps client ids apart.
  TokenLoaderConfig Settings(std::int32_t attempts = 3, std::chrono::nanoseconds timeout = 300ms) const {
    TokenLoaderConfig c;
    c.ResourceName = "adax";
    c.ServerURI = broker_->Uri();
    // In a test named T the loader connects as "adax_T_hub_token_loader", since it adds its suffix
    // to this id. Renaming a test therefore changes the id to look for in the broker's log.
    c.ClientID = std::string("adax_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    c.Attempts = attempts;
    // The retry-line counts below look for "50ms...", so a change here must be made there too.
    c.RetryDelay = 50ms;
    c.RequestTimeout = timeout;
    return c;
  }

  static std::string BrokerLog() { return test_support::read_file(broker_->LogPath()); }

  static sim::Broker* broker_;
};

sim::Broker* TokenLoaderBus::broker_ = nullptr;

// A generous request time-out: the bridge answers at once, and a slow machine
// (sanitizers, emulation) must not turn its answer into a retry.
TEST_F(TokenLoaderBus, ReturnsTheBridgesToken) {
  // The second round shows that an empty token is a valid answer and not an error.
  for (std::string tok : {"tok-abc.123", ""}) {
    // A new bridge in each round starts with no recorded requests, which the count of one below
    // relies on.
    sim::CloudBridge bridge(broker_->Uri(), {.token = tok});
    LogCapture log;
    auto got = token::NewTokenLoader(Settings(/*attempts=*/3, /*timeout=*/5s))->LoadToken();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, tok);
    EXPECT_EQ(log.Count(kRetryLine), 0u);

    auto requests = bridge.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Type, "cmd.clbridge.get_auth_token");
    EXPECT_EQ(r.Service, "clbridge");
    EXPECT_EQ(r.ValueType, "string");
    // std::get throws if the value holds another type, so this checks the type as well as the
    // empty text.
    EXPECT_EQ(std::get<std::string>(r.Value), "");
    EXPECT_EQ(r.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:adax/ad:1");
    EXPECT_EQ(r.Source, "adax");
    EXPECT_FALSE(r.UID.empty());
    EXPECT_TRUE(r.CorrelationID.empty());
  }
}

TEST_F(TokenLoaderBus, ConnectsUnderItsOwnClientIDAndDisconnects) {
  sim::CloudBridge bridge(broker_->Uri());
  auto got = token::NewTokenLoader(Settings(/*attempts=*/3, /*timeout=*/5s))->LoadToken();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The broker notes connections and disconnections by client id; the
  // loader's connection is closed by the time LoadToken returns.
  const std::string id = "adax_ConnectsUnderItsOwnClientIDAndDisconnects_hub_token_loader";
  // The broker writes its log asynchronously.
  EXPECT_TRUE(test_support::eventually(
      [&] { return BrokerLog().find("Client " + id + " disconnected") != std::string::npos; }));
  // Read again after the wait, so that both checks look at the same text and print it on failure.
  const std::string log = BrokerLog();
  EXPECT_NE(log.find(" as " + id), std::string::npos) << log;
  EXPECT_NE(log.find("Client " + id + " disconnected"), std::string::npos) << log;
}

// Each row makes the bridge answer with something the loader must refuse, and compares the whole
// error text. A null want_cause leaves the cause unchecked.
TEST_F(TokenLoaderBus, BadRepliesFail) {
  struct Case {
    const char* name;
    sim::CloudBridgeOptions bridge;
    const char* want;
    const char* want_cause;
  } cases[] = {
      {"wrong type",
       {.mode = sim::BridgeMode::kWrongType, .wrong_type = "evt.clbridge.error_report"},
       "token loader: wrong message type receiced, expected evt.clbridge.auth_token_report, got "
       "evt.clbridge.error_report",
       nullptr},
      {"value not a text",
       {.mode = sim::BridgeMode::kNonStringValue},
       "token loader: wrong message format: wrong value type. expected string, got 12345",
       "wrong value type. expected string, got 12345"},
  };
  for (const auto& c : cases) {
    sim::CloudBridge bridge(broker_->Uri(), c.bridge);
    LogCapture log;
    // The bridge answers at once; the generous time-out keeps a slow machine's
    // answer from turning into a retry.
    auto got = token::NewTokenLoader(Settings(/*attempts=*/3, /*timeout=*/5s))->LoadToken();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    if (c.want_cause) {
      // Stops the test here, because the next line dereferences the cause.
      ASSERT_NE(got.error().cause(), nullptr) << c.name;
      EXPECT_EQ(got.error().cause()->text(), c.want_cause) << c.name;
    }
    // A reply ends the attempts, whatever it holds.
    EXPECT_EQ(bridge.Requests().size(), 1u) << c.name;
    EXPECT_EQ(log.Count(kRetryLine), 0u) << c.name;
  }
}

// Requests 1 and 2 go unanswered and each is followed by a retry line; request 3 is answered. That
// gives three requests and two lines, with two of the five attempts unused.
TEST_F(TokenLoaderBus, RetriesWithTheSameRequestUntilTheBridgeAnswers) {
  sim::CloudBridge bridge(broker_->Uri(), {.token = "third-time", .answer_from = 3});
  LogCapture log;
  // Long enough for a slow machine's third answer to arrive within its attempt.
  auto got = token::NewTokenLoader(Settings(/*attempts=*/5, /*timeout=*/1s))->LoadToken();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "third-time");

  auto requests = bridge.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The UID belongs to the load as a whole, not to one attempt.
  for (const auto& r : requests) EXPECT_EQ(r.UID, requests[0].UID);
  EXPECT_EQ(log.Count(std::string(kRetryLine) + "50ms..."), 2u);
}

TEST_F(TokenLoaderBus, SilentBridgeFailsAfterEveryAttempt) {
  // At the start the retry line (and the delay) follow every failed attempt,
  // the last one included; a later request for a fresh token ends at its
  // last attempt. Every request sent is logged.
  struct Case {
    bool pause_after_last;
    std::size_t retry_lines;
  };
  // With three attempts of 300ms each, pausing after the last one takes about 3 x 300 + 3 x 50 =
  // 1050ms, and ending at the last one about 3 x 300 + 2 x 50 = 1000ms.
  for (const Case& c : {Case{true, 3}, Case{false, 2}}) {
    SCOPED_TRACE(c.pause_after_last);
    sim::CloudBridge bridge(broker_->Uri(), {.mode = sim::BridgeMode::kSilent});
    LogCapture log;
    auto settings = Settings(/*attempts=*/3);
    settings.PauseAfterLastAttempt = c.pause_after_last;
    auto got = token::NewTokenLoader(settings)->LoadToken();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "token loader: failed to retrieve hub token: request timed out");
    // The root stays the bus's own time-out error, so a caller can recognise it without parsing
    // the text.
    EXPECT_EQ(got.error().root(), bus::ErrRequestTimedOut());

    auto requests = bridge.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.UID, requests[0].UID);
    EXPECT_EQ(log.Count(std::string(kRetryLine) + "50ms..."), c.retry_lines);
    EXPECT_EQ(log.Count("token loader: asking the cloud bridge for the hub token"), 3u);
    // Count matches parts of entries, so this line is also among the three counted above.
    EXPECT_EQ(log.Count("token loader: asking the cloud bridge for the hub token (attempt 3 of 3)"), 1u);
  }
}

TEST_F(TokenLoaderBus, LateReplyToAnEarlierAttemptIsAccepted) {
  // The first request is answered only when the second arrives: its attempt
  // has given up, and the answer comes while the second attempt waits.
  sim::CloudBridge bridge(broker_->Uri(), {.token = "late", .answer_on_next_request = true});
  LogCapture log;
  auto got = token::NewTokenLoader(Settings(/*attempts=*/3, /*timeout=*/1s))->LoadToken();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "late");
  EXPECT_EQ(log.Count(kRetryLine), 1u);
  // Request 1 is answered when request 2 arrives; request 2 would need a third to be answered, and
  // none is sent. Hence two requests but only one answer.
  EXPECT_EQ(bridge.Requests().size(), 2u);
  EXPECT_TRUE(test_support::eventually([&] { return bridge.Answered() == 1u; }));
}

TEST_F(TokenLoaderBus, StartFailureIsReported) {
  auto cfg = Settings();
  cfg.ServerURI = "tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort());
  // Small values keep the transport's own start retries short; they are separate from the loader's
  // Attempts.
  cfg.Transport.start_fail_retry_count = 2;
  cfg.Transport.retry_sleep_unit = 10ms;
  LogCapture log;
  auto got = token::NewTokenLoader(cfg)->LoadToken();
  ASSERT_FALSE(got.ok());
  // rfind with position 0 tests for a prefix; the rest of the text comes from the transport and is
  // not fixed here.
  EXPECT_EQ(got.error().text().rfind("token loader: failed to start MQTT: ", 0), 0u) << got.error().text();
  ASSERT_NE(got.error().cause(), nullptr);
  // A failed start ends the load before the request attempts begin.
  EXPECT_EQ(log.Count(kRetryLine), 0u);
}

// Uses -1 because 0 would be replaced by the default of 7. The bridge runs only to show that no
// request reached it.
TEST_F(TokenLoaderBus, NoAttemptsAllowedSendsNothing) {
  sim::CloudBridge bridge(broker_->Uri());
  auto cfg = Settings(/*attempts=*/-1);
  auto got = token::NewTokenLoader(cfg)->LoadToken();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "token loader: failed to retrieve hub token: no attempts allowed (attempts -1)");
  EXPECT_TRUE(bridge.Requests().empty());
}

}  // namespace
