// The run sequence's fatal exits, with short retry schedules.

#include "adapter/run_sequence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <filesystem>
#include <string>

#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "sim/broker.hpp"
#include "support/files.hpp"

namespace adapter {
namespace {

using namespace std::chrono_literals;

class RunSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child forks from here and runs only the sequence; a re-executed child
    // would start a broker of its own that outlives it.
    GTEST_FLAG_SET(death_test_style, "fast");
  }

  std::unique_ptr<Service> ConfigFor(const std::string& uri) {
    const std::string defaults =
        R"({"mqtt_server_uri":")" + uri + R"(","mqtt_client_id_prefix":"adax","log_level":"info"})";
    test_support::write_file(dir_ / "defaults/config.json", defaults);
    auto svc = NewConfigService(dir_.string());
    EXPECT_TRUE(svc.ok());
    return std::move(*svc);
  }

  test_support::TempDir temp_{"adax-run"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST(ClientID, IsThePrefixAndFiveHexDigits) {
  auto well_formed = [](const std::string& id) {
    return id.size() == 10 && id.starts_with("adax_") &&
           id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
  };
  std::string a = MakeClientID("adax");
  std::string b = MakeClientID("adax");
  EXPECT_TRUE(well_formed(a)) << a;
  EXPECT_TRUE(well_formed(b)) << b;
}

TEST_F(RunSequence, EndsWithStatusOneWhenNoBrokerAnswers) {
  auto config = ConfigFor("tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort()));
  RunOptions options;
  options.transport.start_fail_retry_count = 3;
  options.transport.retry_sleep_unit = 10ms;
  options.transport.connect_timeout = 2s;
  EXPECT_EXIT(adapter::Run(*config, options), ::testing::ExitedWithCode(1), "<main> could not start the MQTT transport");
}

TEST_F(RunSequence, EndsWithStatusOneWithoutAHubToken) {
  sim::Broker broker;  // no cloud bridge answers
  auto config = ConfigFor(broker.Uri());
  RunOptions options;
  options.token_attempts = 2;
  options.token_retry_delay = 50ms;
  options.token_request_timeout = 300ms;
  EXPECT_EXIT(adapter::Run(*config, options), ::testing::ExitedWithCode(1), "<main> could not get hub token");
}

// The adapter's crash path: the crash line names the adapter, for a direct
// crash, a failing thread body and an exception nobody catches alike.
TEST(AdapterCrashPathDeathTest, LogsTheAdaptersCrashLine) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* name;
    void (*run)();
    const char* line;
  } cases[] = {
      {"crash", [] { bus::Crash("disk on fire"); }, "<main> adax crashed with error: disk on fire"},
      {"thread body",
       [] {
         std::jthread t([] { bus::RunGuarded("<poller>", [] { throw std::runtime_error("tick failed"); }); });
       },
       "<main> adax crashed with error: tick failed"},
      {"uncaught", [] { std::jthread t([] { throw std::logic_error("stray failure"); }); },
       "<main> adax crashed with error: stray failure"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InstallCrashPath();
          c.run();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.line))
        << c.name;
  }
}

}  // namespace
}  // namespace adapter
