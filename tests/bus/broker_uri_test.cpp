// The broker URI: which the transport can use, what a refusal names, and the
// URI as a log line shows it.

#include "bus/broker_uri.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BrokerURI, AcceptsTheTransportsSchemesAndNamesWhatIsWrong) {
  const std::string schemes = "; the schemes accepted are tcp://, mqtt://";
  struct Case {
    std::string uri;
    std::string error;  // empty: usable
  } cases[] = {
      {"tcp://localhost:1883", ""},
      {"mqtt://127.0.0.1:1883", ""},
      {"ssl://hub.local:8883", "broker URI \"ssl://hub.local:8883\" has an unknown scheme \"ssl\"" + schemes},
      {"wss://adax:secret@hub.local:443",
       "broker URI \"wss://adax:***@hub.local:443\" has an unknown scheme \"wss\"" + schemes},
      {"TCP://localhost:1883", ""},
      {"http://localhost:1883", "broker URI \"http://localhost:1883\" has an unknown scheme \"http\"" + schemes},
      {"http://adax:secret@hub:1", "broker URI \"http://adax:***@hub:1\" has an unknown scheme \"http\"" + schemes},
      {"localhost:1883", "broker URI \"localhost:1883\" has no scheme" + schemes},
      {"", "the broker URI is empty" + schemes},
      {"tcp://", "broker URI \"tcp://\" names no host"},
      {"tcp://:1883", "broker URI \"tcp://:1883\" names no host"},
      {"tcp://adax:secret@", "broker URI \"tcp://adax:***@\" names no host"},
  };
  for (const auto& c : cases) {
    const auto st = bus::CheckBrokerURI(c.uri);
    EXPECT_EQ(st.ok() ? std::string() : st.error().text(), c.error) << c.uri;
  }
  EXPECT_EQ(bus::BrokerSchemesText(), "tcp://, mqtt://");
}

TEST(BrokerURI, RedactedKeepsEverythingButThePassword) {
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"tcp://localhost:1883", "tcp://localhost:1883"},
      {"tcp://adax@localhost:1883", "tcp://adax@localhost:1883"},
      {"tcp://adax:secret@localhost:1883", "tcp://adax:***@localhost:1883"},
      {"ssl://adax:p@ss:w@rd@hub:8883", "ssl://adax:***@hub:8883"},
      {"ws://adax:secret@hub:9001/mqtt", "ws://adax:***@hub:9001/mqtt"},
      {"ws://hub:9001/path@x", "ws://hub:9001/path@x"},
      {"adax:secret@hub:1883", "adax:***@hub:1883"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bus::RedactedURI(c.uri), c.want) << c.uri;
}

}  // namespace
