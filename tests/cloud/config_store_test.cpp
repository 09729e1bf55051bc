// The one store step of a fetched configuration: stored while the login
// session it was fetched in lasts, dropped once that session has ended, and a
// failed store logged.

#include "cloud/config_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/logger.hpp"
#include "memory_config_store.hpp"
#include "support/memory_sink.hpp"

namespace {

cloud::ConfigurationResponse one_user(std::int32_t id) {
  cloud::ConfigurationResponse configuration;
  configuration.Users = std::vector<cloud::ConfigurationUser>{cloud::ConfigurationUser{id, "active", {}}};
  return configuration;
}

class StoreConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::logging::SetSink(sink_);
    base::logging::SetLevel(base::logging::Level::kInfo);
    store_.SetUserID(1001);
  }
  void TearDown() override { base::logging::SetSink(nullptr); }

  cloudtest::MemoryConfigStore store_;
  std::shared_ptr<test_support::MemorySink> sink_ = std::make_shared<test_support::MemorySink>();
};

// The session is the one taken before the fetch; whatever ends it before the
// store (a logout, a new login) drops the configuration.
TEST_F(StoreConfigurationTest, AConfigurationIsStoredOnlyWhileItsSessionLasts) {
  struct Case {
    const char* name;
    void (*meanwhile)(cloudtest::MemoryConfigStore&);
    bool stored;
  };
  const Case cases[] = {
      {"same session", [](cloudtest::MemoryConfigStore&) {}, true},
      {"logged out", [](cloudtest::MemoryConfigStore& s) { s.Logout(); }, false},
      {"logged in again", [](cloudtest::MemoryConfigStore& s) { s.SetUserID(1001); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloudtest::MemoryConfigStore store;
    store.SetUserID(1001);
    sink_->Clear();
    const std::uint64_t session = store.Session();
    c.meanwhile(store);

    cloud::StoreConfiguration(store, session, one_user(1001));

    EXPECT_EQ(store.ConfigurationStores(), c.stored ? 1 : 0);
    EXPECT_EQ(store.GetAdaxConfiguration() == one_user(1001), c.stored);
    EXPECT_EQ(store.StateStores(), 0);
    EXPECT_EQ(sink_->Contains("<client> configuration dropped: it was fetched for a login session that has ended"),
              !c.stored);
    EXPECT_FALSE(sink_->Contains("setting the Adax configuration"));
  }
}

TEST_F(StoreConfigurationTest, AFailedStoreIsLogged) {
  store_.FailConfigurationStore(true);
  cloud::StoreConfiguration(store_, store_.Session(), one_user(1001));
  EXPECT_EQ(store_.ConfigurationStores(), 1);
  EXPECT_TRUE(sink_->Contains("setting the Adax configuration"));
  EXPECT_TRUE(sink_->Contains("storage: cannot save configuration"));
  EXPECT_FALSE(sink_->Contains("configuration dropped"));
}

}  // namespace
