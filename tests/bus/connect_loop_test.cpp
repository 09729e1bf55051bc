// The start's connection loop against a client that connects by itself (its
// automatic reconnection) while the loop sleeps between attempts, just before
// the loop's next attempt, or while the loop waits for an attempt; and against
// attempts whose outcome never comes. A client connected by itself never
// completes the loop's later attempt: a loop that waits for that attempt
// without bound never ends.

#include "bus/connect_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

enum class SelfConnect {
  kNever,
  kDuringPause,        // while the loop sleeps after its last refused attempt
  kBeforeNextConnect,  // between the loop's look at the client and its next attempt
  kDuringWait,         // while the loop waits for its next attempt's outcome
};

struct Row {
  const char* name;
  SelfConnect when;
  int refused;   // the loop's first attempts that the broker refuses
  bool answers;  // later attempts succeed (otherwise their outcome never comes)
  bool ok;
  const char* error;  // when not ok
  int attempts;       // attempts the loop begins
};

// A client following a row. Runs on the loop's thread; the test reads the
// counts once the loop ended and asks for a stop from its own thread.
class ScriptedClient final : public bus::ConnectingClient {
 public:
  explicit ScriptedClient(const Row& row) : row_(row) {}

  bool Connected() override { return connected_; }

  base::Status BeginConnect() override {
    ++attempts_;
    waits_ = 0;
    if (row_.when == SelfConnect::kBeforeNextConnect && attempts_ == row_.refused + 1) connected_ = true;
    return {};
  }

  base::Result<bool> AwaitConnect(std::chrono::milliseconds d) override {
    ++waits_;
    if (attempts_ <= row_.refused) return base::Error("connection refused");
    if (row_.answers && !connected_) {
      connected_ = true;
      return true;
    }
    if (row_.when == SelfConnect::kDuringWait && attempts_ == row_.refused + 1 && waits_ == 3) connected_ = true;
    // Pending: the outcome of an attempt made beside the client's own
    // connection never comes.
    std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(1)));
    return false;
  }

  bool Pause(std::chrono::milliseconds) override {
    ++pauses_;
    if (row_.when == SelfConnect::kDuringPause && pauses_ == row_.refused) connected_ = true;
    return !stop_;
  }

  bool Stopped() override { return stop_; }

  void RequestStop() { stop_ = true; }
  int attempts() const { return attempts_; }

 private:
  const Row row_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  int waits_ = 0;
  int pauses_ = 0;
};

TEST(TransportStartLoop, EndsOnceConnectedWhoeverConnectedAndNeverWaitsWithoutBound) {
  const Row rows[] = {
      {"the broker answers the second attempt", SelfConnect::kNever, 1, true, true, "", 2},
      {"the broker refuses every attempt", SelfConnect::kNever, 99, false, false, "connection refused", 3},
      {"connected by itself during the first sleep", SelfConnect::kDuringPause, 1, false, true, "", 1},
      {"connected by itself during the second sleep", SelfConnect::kDuringPause, 2, false, true, "", 2},
      {"connected by itself just before the next attempt", SelfConnect::kBeforeNextConnect, 1, false, true, "", 2},
      {"connected by itself during the wait for an attempt", SelfConnect::kDuringWait, 1, false, true, "", 2},
      {"no attempt's outcome ever comes", SelfConnect::kNever, 0, false, false, "connect timed out", 3},
  };
  // Three attempts, short sleeps, and a short bound on each attempt's wait.
  const bus::ConnectSchedule schedule{4, 1ms, 30ms};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClient client(row);
    std::mutex mu;
    std::optional<std::string> outcome;  // "" for no error
    std::jthread loop([&] {
      auto st = bus::RunConnectLoop(client, schedule);
      std::lock_guard lk(mu);
      outcome = st.ok() ? "" : st.error().text();
    });
    const bool ended = test_support::eventually([&] {
      std::lock_guard lk(mu);
      return outcome.has_value();
    });
    // A loop that waits for ever gives up on the stop (and says so).
    if (!ended) client.RequestStop();
    loop.join();
    EXPECT_TRUE(ended) << "the start did not end";
    EXPECT_EQ(*outcome, row.ok ? "" : row.error);
    EXPECT_EQ(client.attempts(), row.attempts);
  }
}

// Each retry keeps its line and carries the broker's URI (without its
// password) and the failed attempt's reason as fields.
TEST(TransportStartLoop, TheRetryLineNamesTheBrokerAndTheReason) {
  const Row refused{"refused", SelfConnect::kNever, 99, false, false, "connection refused", 3};
  ScriptedClient client(refused);
  bus::ConnectSchedule schedule{3, 1ms, 30ms};
  schedule.uri = "tcp://adax:hunter2@127.0.0.1:1883";
  test_support::LogCapture logs(base::logging::Level::kInfo);
  ASSERT_FALSE(bus::RunConnectLoop(client, schedule).ok());
  const auto entries = logs.Entries();
  std::vector<std::string> retries;
  for (const auto& e : entries) {
    if (e.find("<MqttAd> Connection failed , retrying after ") != std::string::npos) retries.push_back(e);
  }
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_NE(retries[0].find("<MqttAd> Connection failed , retrying after 1 sec.... "), std::string::npos);
  EXPECT_NE(retries[1].find("<MqttAd> Connection failed , retrying after 4 sec.... "), std::string::npos);
  for (const auto& line : retries) {
    EXPECT_NE(line.find("uri\x1b[0m=\"tcp://adax:***@127.0.0.1:1883\""), std::string::npos) << line;
    EXPECT_NE(line.find("error\x1b[0m=\"connection refused\""), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

}  // namespace
