// The transport against a real mosquitto: publishing and receiving, the
// global prefix, channels, handlers and their filters, a channel that is never read,
// bad input, publish topics the broker would refuse, a broker restart,
// publications kept while the broker is away, the connection retry schedule,
// a server URI the client does not accept, Nagle's algorithm off on every
// connection; a full inbound queue that holds the reading back, and brokers
// that stop answering or stop reading.

#include "bus/mqtt_transport.hpp"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "bus/msg_compressor.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "sim/raw_listener.hpp"
#include "sim/tcp_gate.hpp"
#include "support/eventually.hpp"
#include "tests/bus/transport_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using testing_bus::Connected;
using testing_bus::Drain;
using testing_bus::LogCapture;
using testing_bus::ShortOptions;

bool is_gzip(const std::string& s) {
  return s.size() > 2 && static_cast<unsigned char>(s[0]) == 0x1f && static_cast<unsigned char>(s[1]) == 0x8b;
}

bus::Address adapter_cmd(const std::string& pt = "") {
  bus::Address a;
  a.PayloadType = pt;
  a.MsgType = "cmd";
  a.ResourceType = "ad";
  a.ResourceName = "adax";
  a.ResourceAddress = "1";
  return a;
}

// The transport's Start on a thread of its own: Outcome() is empty until it
// ends, then "" for a success or the error's text.
class StartOnAThread {
 public:
  explicit StartOnAThread(bus::MqttTransport& t)
      : thread_([this, &t](std::stop_token stop) {
          auto st = t.Start(stop);
          std::lock_guard lk(mu_);
          outcome_ = st.ok() ? "" : st.error().text();
        }) {}
  std::optional<std::string> Outcome() const {
    std::lock_guard lk(mu_);
    return outcome_;
  }
  bool Ended() const { return Outcome().has_value(); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> outcome_;
  std::jthread thread_;  // last: stopped and joined before what it writes goes
};

// A listener that reads every packet and answers at most the CONNECT, on a
// free loopback port or on a given one (a stopped broker's, so that the real
// broker can take its place later). Answering the CONNECT, it is a broker
// that never answers a subscription; mute, it is one that never lets a
// connection attempt end.
class SilentBroker {
 public:
  enum class Connect { kAnswered, kUnanswered };

  explicit SilentBroker(Connect connect = Connect::kAnswered, std::uint16_t port = 0)
      : connect_(connect), port_(port) {
    listen_fd_ = sim::ListenOnLoopbackPort(port_, "silent broker");
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Closes the listener and every connection it accepted.
  ~SilentBroker() {
    thread_.request_stop();
    thread_.join();
    ::close(listen_fd_);
  }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // CONNECT packets read so far: connection attempts that reached it.
  int ConnectsRead() const { return connects_read_.load(); }

 private:
  void serve(std::stop_token stop) {
    std::vector<int> clients;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {  // the client gave up on this connection
          ::close(fds[i].fd);
          std::erase(clients, fds[i].fd);
        } else if ((static_cast<unsigned char>(buf[0]) >> 4) == 1) {
          ++connects_read_;
          if (connect_ == Connect::kAnswered) {
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            (void)!::write(fds[i].fd, connack, sizeof connack);
          }
        }
      }
    }
    for (int c : clients) ::close(c);
  }

  const Connect connect_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connects_read_{0};
  std::jthread thread_;
};

class TransportTest : public ::testing::Test {
 protected:
  sim::Broker broker;
  sim::BusRecorder recorder{broker.Uri()};
};

// ---- publishing and receiving ----

struct RoundTripCase {
  const char* name;
  bool by_address;   // Publish(Address) or PublishToTopic(text)
  const char* pt;    // payload type of the topic
};

TEST_F(TransportTest, PublishedMessagesReachTheBrokerAndComeBackDecoded) {
  const RoundTripCase cases[] = {
      {"address j1", true, "j1"},
      {"address j1c1", true, "j1c1"},
      {"topic j1", false, "j1"},
      {"topic j1c1", false, "j1c1"},
  };
  auto t = Connected(broker.Uri());
  auto ch = std::make_shared<bus::MessageCh>(10);
  t->RegisterChannel("ch", ch);
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
  ASSERT_TRUE(t->Subscribe("pt:j1c1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
  bus::MsgCompressor gunzip;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    auto msg = bus::NewMessage("cmd.setpoint.set", "thermostat", "str_map", bus::StrMap{{"temp", "21.5"}});
    bus::Address addr = adapter_cmd(c.pt);
    std::string topic = addr.Serialize();
    auto st = c.by_address ? t->Publish(addr, msg) : t->PublishToTopic(topic, msg);
    ASSERT_TRUE(st.ok()) << st.error().text();

    ASSERT_TRUE(recorder.WaitForCount(topic, 1, 5s));
    std::string wire = recorder.PayloadsOn(topic).front();
    std::string json = wire;
    if (std::string(c.pt) == "j1c1") {
      ASSERT_TRUE(is_gzip(wire));
      auto plain = gunzip.DecompressBinMsg(wire);
      ASSERT_TRUE(plain.ok()) << plain.error().text();
      json = *plain;
    } else {
      ASSERT_FALSE(is_gzip(wire));
    }
    EXPECT_EQ(nlohmann::json::parse(json).at("uid"), msg.UID);

    auto got = Drain(*ch, 1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Topic, topic);
    EXPECT_EQ(got[0]->Addr.PayloadType, c.pt);
    ASSERT_TRUE(got[0]->Payload);
    EXPECT_EQ(got[0]->Payload->UID, msg.UID);
    EXPECT_EQ(got[0]->Payload->Type, "cmd.setpoint.set");
    auto m = got[0]->Payload->GetStrMapValue();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)->at("temp"), "21.5");
    EXPECT_TRUE(got[0]->RawPayload.empty());
  }
}

TEST_F(TransportTest, PublishFillsPayloadTypeAndDefaultSource) {
  auto t = Connected(broker.Uri());
  struct Case {
    const char* name;
    const char* default_source;
    const char* own_source;
    std::optional<std::string> want_src;  // nullopt: no "src" key
  } cases[] = {
      {"no default", "", "", std::nullopt},
      {"default fills", "adax", "", "adax"},
      {"own source kept", "adax", "other", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    t->SetDefaultSource(c.default_source);
    auto msg = bus::NewMessage("evt.x.report", "x", "string", std::string("v"));
    msg.Source = c.own_source;
    bus::Address addr = adapter_cmd("");
    addr.MsgType = "evt";
    ASSERT_TRUE(t->Publish(addr, msg).ok());
    EXPECT_EQ(addr.PayloadType, "j1");  // written into the caller's address
    const std::string topic = "pt:j1/mt:evt/rt:ad/rn:adax/ad:1";
    ASSERT_TRUE(recorder.WaitForCount(topic, 1, 5s));
    auto j = nlohmann::json::parse(recorder.PayloadsOn(topic).front());
    if (c.want_src) {
      EXPECT_EQ(j.at("src"), *c.want_src);
    } else {
      EXPECT_FALSE(j.contains("src"));
    }
  }
}

TEST_F(TransportTest, ResponseGoesToTheRequestsResponseTopic) {
  auto t = Connected(broker.Uri());
  auto request = bus::NewMessage("cmd.x.get", "x", "null", {});
  auto response = bus::NewMessage("evt.x.report", "x", "string", std::string("ok"), {}, {}, &request);

  auto st = t->RespondToRequest(request, response);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "empty response topic");

  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  ASSERT_TRUE(t->RespondToRequest(request, response).ok());
  ASSERT_TRUE(recorder.WaitForCount(request.ResponseToTopic, 1, 5s));
  auto j = nlohmann::json::parse(recorder.PayloadsOn(request.ResponseToTopic).front());
  EXPECT_EQ(j.at("corid"), request.UID);
  // Only the response went out: nothing was published for the failed call.
  EXPECT_EQ(recorder.Messages().size(), 1u);
}

// A topic the broker refuses would cost the connection: every publish path
// refuses it before the client sees it, and the connection stays.
TEST_F(TransportTest, TopicsTheBrokerWouldRefuseAreNeverPublished) {
  LogCapture logs(base::logging::Level::kInfo);
  auto t = Connected(broker.Uri());
  struct Case {
    const char* name;
    std::string topic;
    const char* error;
  };
  const Case cases[] = {
      {"wildcard #", "pt:j1/mt:rsp/rt:app/rn:x/ad:#", "wildcard '#'"},
      {"wildcard +", "pt:j1/mt:rsp/+/rn:x/ad:1", "wildcard '+'"},
      {"NUL", std::string("pt:j1/mt:rsp/rt:app/rn:a\0b/ad:1", 31), "control character U+0000"},
      {"C1 control", "pt:j1/mt:rsp/rt:app/rn:\xC2\x85/ad:1", "control character U+0085"},
      {"U+FFFF", "pt:j1/mt:rsp/rt:app/rn:\xEF\xBF\xBF/ad:1", "noncharacter U+FFFF"},
      {"invalid UTF-8", "pt:j1/mt:rsp/rt:app/rn:\xFF/ad:1", "invalid UTF-8"},
      {"65536 bytes", "pt:j1/" + std::string(65530, 'a'), "65536 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = bus::NewMessage("evt.x.report", "x", "null", {});
    auto st = t->PublishToTopic(c.topic, m);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();

    auto request = bus::NewMessage("cmd.x.get", "x", "null", {});
    request.ResponseToTopic = c.topic;
    st = t->RespondToRequest(request, m);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
  }
  // The address path checks the topic it builds.
  bus::Address addr = adapter_cmd();
  addr.ResourceName = "a#b";
  auto m = bus::NewMessage("evt.x.report", "x", "null", {});
  EXPECT_FALSE(t->Publish(addr, m).ok());

  // Published after the refused ones on the same connection: once it has
  // arrived, a refused one sent before it would have arrived or cost the
  // connection first.
  const std::string marker = "pt:j1/mt:evt/rt:app/rn:marker/ad:1";
  ASSERT_TRUE(t->PublishToTopic(marker, m).ok());
  ASSERT_TRUE(recorder.WaitForCount(marker, 1, 5s));
  EXPECT_EQ(recorder.Messages().size(), 1u);
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(logs.Count("<MqttAd> Connection lost"), 0u);
}

// Publications made while the broker is out of reach (before the first
// connection too) are kept in order and sent once connected; past the bound
// the oldest kept ones go, with a warning each.
TEST_F(TransportTest, PublicationsWhileTheBrokerIsAwayAreSentAfterTheReconnect) {
  struct Case {
    const char* name;
    bool before_start;  // published before the first connection, else during an outage
    int bound;
    int published;
    int first_kept;     // number of the first publication that arrives
  };
  const Case cases[] = {
      {"outage within the bound", false, 5000, 20, 1},
      {"outage past the bound", false, 3, 5, 3},
      {"before the first connection", true, 5000, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(base::logging::Level::kWarning);
    recorder.Clear();
    sim::TcpGate gate(broker.Port());
    auto o = ShortOptions();
    o.max_buffered_messages = c.bound;
    auto t = bus::NewMqttTransport(gate.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
    if (!c.before_start) {
      ASSERT_TRUE(t->Start().ok());
      gate.Close();
      ASSERT_TRUE(test_support::eventually([&] { return !t->IsConnected(); }));
    }
    const std::string topic = "pt:j1/mt:evt/rt:app/rn:kept/ad:1";
    for (int i = 1; i <= c.published; ++i) {
      auto m = bus::NewMessage("evt.x.report", "x", "int", static_cast<std::int64_t>(i));
      // Both publish paths: by text and by address.
      if (i % 2 == 0) {
        ASSERT_TRUE(t->PublishToTopic(topic, m).ok()) << i;
      } else {
        auto addr = bus::NewAddressFromString(topic).value();
        ASSERT_TRUE(t->Publish(addr, m).ok()) << i;
      }
    }
    gate.Open();
    if (c.before_start) {
      ASSERT_TRUE(t->Start().ok());
    }

    const int kept = c.published - c.first_kept + 1;
    ASSERT_TRUE(recorder.WaitForCount(topic, static_cast<std::size_t>(kept), 20s));
    // Once connected, a last publication arrives after everything kept.
    ASSERT_TRUE(test_support::eventually([&] { return t->IsConnected(); }));
    auto last = bus::NewMessage("evt.x.report", "x", "int", std::int64_t{0});
    ASSERT_TRUE(t->PublishToTopic(topic, last).ok());
    ASSERT_TRUE(recorder.WaitForCount(topic, static_cast<std::size_t>(kept) + 1, 20s));

    std::vector<std::int64_t> values;
    for (const auto& p : recorder.PayloadsOn(topic)) values.push_back(nlohmann::json::parse(p).at("val"));
    std::vector<std::int64_t> expected;
    for (int i = c.first_kept; i <= c.published; ++i) expected.push_back(i);
    expected.push_back(0);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(logs.Count("<MqttAd> Publication buffer is full"), static_cast<std::size_t>(c.first_kept - 1));
  }
}

TEST_F(TransportTest, GlobalPrefixOnSubscribePublishAndReceive) {
  auto t = Connected(broker.Uri());
  t->SetGlobalTopicPrefix("gp");
  auto ch = std::make_shared<bus::MessageCh>(10);
  t->RegisterChannel("ch", ch);

  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
  ASSERT_TRUE(t->Subscribe("/x").ok());
  ASSERT_TRUE(t->Subscribe("   ").ok());  // blank: nothing subscribed
  ASSERT_TRUE(t->Subscribe("\xC2\xA0\xE3\x80\x80\t").ok());  // Unicode white space is blank too
  EXPECT_EQ(t->Subscriptions(), (std::map<std::string, int>{{"gp/pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", 1}, {"gp/x", 1}}));

  auto msg = bus::NewMessage("evt.x.report", "x", "string", std::string("v"));
  bus::Address addr = adapter_cmd();
  addr.MsgType = "evt";
  ASSERT_TRUE(t->Publish(addr, msg).ok());
  ASSERT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:y/ad:1", msg).ok());
  EXPECT_TRUE(recorder.WaitForCount("gp/pt:j1/mt:evt/rt:ad/rn:adax/ad:1", 1, 5s));
  EXPECT_TRUE(recorder.WaitForCount("gp/pt:j1/mt:evt/rt:app/rn:y/ad:1", 1, 5s));

  recorder.Publish("gp/pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", msg.SerializeToJson().value());
  auto got = Drain(*ch, 1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Topic, "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1");
  EXPECT_EQ(got[0]->Addr.ResourceName, "adax");
  EXPECT_EQ(got[0]->Addr.GlobalPrefix, "");
}

// ---- channels ----

TEST_F(TransportTest, FiltersChooseWhichChannelsReceive) {
  auto t = Connected(broker.Uri());
  auto discovery = std::make_shared<bus::MessageCh>(10);
  auto setpoint = std::make_shared<bus::MessageCh>(10);
  auto all = std::make_shared<bus::MessageCh>(10);
  t->RegisterChannelWithFilter("discovery", discovery, {"pt:j1/mt:cmd/rt:discovery", "*", "*"});
  t->RegisterChannelWithFilter("setpoint", setpoint,
                               {"pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "thermostat", "cmd.setpoint.set"});
  t->RegisterChannel("zz-all", all);
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:discovery").ok());
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
  ASSERT_TRUE(t->Subscribe("pt:b1/mt:evt/rt:app/rn:x/ad:1").ok());

  struct Sent {
    const char* topic;
    const char* type;
    const char* serv;
  } sent[] = {
      {"pt:j1/mt:cmd/rt:discovery", "cmd.discovery.request", "system"},
      {"pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "cmd.setpoint.set", "thermostat"},
      {"pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "cmd.setpoint.set", "sensor_temp"},  // wrong service
      {"pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "cmd.setpoint.get_report", "thermostat"},  // wrong type
  };
  for (const auto& s : sent) {
    auto m = bus::NewMessage(s.type, s.serv, "null", {});
    recorder.Publish(s.topic, m.SerializeToJson().value());
  }
  recorder.Publish("pt:b1/mt:evt/rt:app/rn:x/ad:1", std::string("\x01\x02raw", 5));

  // The unfiltered channel sees everything, the raw payload as bytes.
  auto got_all = Drain(*all, 5, 5s);
  ASSERT_EQ(got_all.size(), 5u);
  EXPECT_EQ(got_all[4]->Topic, "pt:b1/mt:evt/rt:app/rn:x/ad:1");
  EXPECT_FALSE(got_all[4]->Payload);
  EXPECT_EQ(got_all[4]->RawPayload, std::string("\x01\x02raw", 5));

  // Channels are offered each message in the order of their names, "zz-all"
  // last: now that it holds all five, the filtered channels have been offered
  // every one of them, and hold exactly what they will ever get.
  auto taken = [](bus::MessageCh& ch) {
    std::vector<std::shared_ptr<bus::Message>> out;
    while (auto m = ch.TryPop()) out.push_back(*m);
    return out;
  };
  auto got_disc = taken(*discovery);
  ASSERT_EQ(got_disc.size(), 1u);
  EXPECT_EQ(got_disc[0]->Payload->Type, "cmd.discovery.request");

  auto got_set = taken(*setpoint);
  ASSERT_EQ(got_set.size(), 1u);
  EXPECT_EQ(got_set[0]->Payload->Service, "thermostat");
  EXPECT_EQ(got_set[0]->Payload->Type, "cmd.setpoint.set");

  // Every channel got the same decoded message, decoded once.
  EXPECT_EQ(got_all[0]->Payload.get(), got_disc[0]->Payload.get());
}

TEST_F(TransportTest, UnregisteredChannelReceivesNothingMore) {
  auto t = Connected(broker.Uri());
  auto ch = std::make_shared<bus::MessageCh>(10);
  auto other = std::make_shared<bus::MessageCh>(10);
  t->RegisterChannel("ch", ch);
  t->RegisterChannel("other", other);
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
  auto m = bus::NewMessage("cmd.a", "s", "null", {});
  recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", m.SerializeToJson().value());
  ASSERT_EQ(Drain(*ch, 1, 5s).size(), 1u);
  ASSERT_EQ(Drain(*other, 1, 5s).size(), 1u);

  t->UnregisterChannel("ch");
  recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", m.SerializeToJson().value());
  ASSERT_EQ(Drain(*other, 1, 5s).size(), 1u);  // delivered by now
  EXPECT_EQ(ch->size(), 0u);
}

// A handler is called on the delivery thread, in arrival order, beside the
// channels; once unregistered (which waits for a call in progress) it is
// never called again, and a handler may unregister itself.
TEST_F(TransportTest, HandlersRunOnTheDeliveryThreadUntilUnregistered) {
  auto t = Connected(broker.Uri());
  const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  t->RegisterHandler(
      "h",
      [&](const std::shared_ptr<bus::Message>& env) {
        {
          std::lock_guard lk(mu);
          seen.push_back(env->Payload->UID);
          threads.push_back(std::this_thread::get_id());
          if (seen.size() != 4) return;
        }
        entered.set_value();
        released.wait();
      },
      {topic, "*", "*"});
  auto ch = std::make_shared<bus::MessageCh>(10);
  t->RegisterChannel("z-channel", ch);
  // Unregisters itself on its first call: no deadlock, no second call.
  std::atomic<int> once_calls{0};
  t->RegisterHandler(
      "once",
      [&](const std::shared_ptr<bus::Message>&) {
        ++once_calls;
        t->UnregisterChannel("once");
      },
      {topic, "*", "*"});
  ASSERT_TRUE(t->Subscribe(topic).ok());

  std::vector<std::string> uids;
  for (int i = 0; i < 4; ++i) {
    auto m = bus::NewMessage("cmd.a", "s", "null", {});
    uids.push_back(m.UID);
    recorder.Publish(topic, m.SerializeToJson().value());
  }
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The fourth call is in progress: unregistering waits for it.
  auto unregistered = std::async(std::launch::async, [&] { t->UnregisterChannel("h"); });
  EXPECT_EQ(unregistered.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(unregistered.wait_for(10s), std::future_status::ready);

  auto m = bus::NewMessage("cmd.a", "s", "null", {});
  recorder.Publish(topic, m.SerializeToJson().value());
  // The channel beside it got all five: the fifth was delivered after the
  // handler was gone.
  ASSERT_EQ(Drain(*ch, 5, 10s).size(), 5u);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, uids);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(once_calls.load(), 1);
}

// A marker is the delivery thread's proof of progress: it runs on that
// thread, only after the message in hand, and never while a handler holds the
// thread; it is refused when the queue is full and after Stop.
TEST_F(TransportTest, MarkersRunOnTheDeliveryThreadBehindTheMessagesBeforeThem) {
  auto o = ShortOptions();
  o.inbound_queue_depth = 1;
  auto t = Connected(broker.Uri(), o);
  const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  t->RegisterHandler(
      "h",
      [&](const std::shared_ptr<bus::Message>& env) {
        {
          std::lock_guard lk(mu);
          order.push_back(env->Payload->Type);
          threads.push_back(std::this_thread::get_id());
        }
        if (env->Payload->Type == "cmd.hold") {
          entered.set_value();
          released.wait();
        }
      },
      {topic, "*", "*"});
  ASSERT_TRUE(t->Subscribe(topic).ok());
  recorder.Publish(topic, bus::NewMessage("cmd.hold", "s", "null", {}).SerializeToJson().value());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> marker_ran;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(t->PostToDeliveryThread([&] {
    {
      std::lock_guard lk(mu);
      order.push_back("marker");
      threads.push_back(std::this_thread::get_id());
    }
    ran = true;
    marker_ran.set_value();
  }));
  // The queue (depth 1) holds the first marker: a second one is refused.
  EXPECT_FALSE(t->PostToDeliveryThread([] {}));
  EXPECT_FALSE(ran.load()) << "a marker ran while a handler held the delivery thread";
  release.set_value();
  ASSERT_EQ(marker_ran.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"cmd.hold", "marker"}));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], threads[1]);
  }
  t->Stop();
  EXPECT_FALSE(t->PostToDeliveryThread([] {}));
}

TEST_F(TransportTest, ChannelThatIsNeverReadLosesEnvelopesAndDelaysNobodyElseForGood) {
  LogCapture logs(base::logging::Level::kInfo);
  auto o = ShortOptions();
  o.receive_ch_timeout = 1s;
  auto t = Connected(broker.Uri(), o);
  auto stuck = std::make_shared<bus::MessageCh>(1);
  auto reader = std::make_shared<bus::MessageCh>(10);
  t->RegisterChannel("a-stuck", stuck);  // offered first
  t->RegisterChannel("b-reader", reader);
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());

  std::vector<std::string> uids;
  for (int i = 0; i < 3; ++i) {
    auto m = bus::NewMessage("cmd.a", "s", "null", {});
    uids.push_back(m.UID);
    recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", m.SerializeToJson().value());
  }
  auto got = Drain(*reader, 3, 10s);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->Payload->UID, uids[i]);
  // The stuck channel kept the first and lost the other two.
  EXPECT_EQ(stuck->size(), 1u);
  EXPECT_EQ(stuck->TryPop().value()->Payload->UID, uids[0]);
  EXPECT_EQ(logs.Count("<MqttAd> Channel is not read for 1"), 2u);
}

TEST_F(TransportTest, BadInputNeverStopsDelivery) {
  LogCapture logs(base::logging::Level::kError);
  auto t = Connected(broker.Uri());
  auto ch = std::make_shared<bus::MessageCh>(20);
  t->RegisterChannel("ch", ch);
  ASSERT_TRUE(t->Subscribe("#").ok());

  recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "not json at all");
  recorder.Publish("pt:j1c1/mt:cmd/rt:ad/rn:adax/ad:1", "not gzip");
  recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1:2", "{}");  // unparsable topic: dropped
  recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", std::string("\0\xff{\"type\":", 9));
  auto good = bus::NewMessage("cmd.ok", "s", "null", {});
  recorder.Publish("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", good.SerializeToJson().value());

  auto got = Drain(*ch, 4, 5s);
  ASSERT_EQ(got.size(), 4u);
  // Not JSON: an empty message is delivered; a broken gzip stream: none.
  ASSERT_TRUE(got[0]->Payload);
  EXPECT_EQ(got[0]->Payload->Type, "");
  EXPECT_FALSE(got[1]->Payload);
  ASSERT_TRUE(got[3]->Payload);
  EXPECT_EQ(got[3]->Payload->UID, good.UID);
  EXPECT_TRUE(logs.sink().Contains("<MqttAd> Error processing address :Incorrectly formatted address"));
  EXPECT_FALSE(logs.sink().Contains("CRASHED"));
}

// ---- connection ----

TEST_F(TransportTest, SubscriptionsComeBackAfterTheBrokerRestarts) {
  LogCapture logs(base::logging::Level::kInfo);
  auto t = Connected(broker.Uri());
  auto ch = std::make_shared<bus::MessageCh>(50);
  t->RegisterChannel("ch", ch);
  const std::vector<std::string> topics = {"pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#"};
  for (const auto& topic : topics) ASSERT_TRUE(t->Subscribe(topic).ok());
  const auto before = t->Subscriptions();

  broker.Stop();
  ASSERT_TRUE(test_support::eventually([&] { return !t->IsConnected(); }));
  // Publishing while the broker is gone is kept by the client, not refused.
  auto m = bus::NewMessage("cmd.a", "s", "null", {});
  EXPECT_TRUE(t->PublishToTopic(topics[0], m).ok());
  broker.Restart();
  ASSERT_TRUE(recorder.WaitConnected(10s));

  // No call on the transport: it reconnects and subscribes again by itself.
  const std::vector<std::string> probes = {topics[0], "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:7"};
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe);
    bool received = false;
    for (int i = 0; i < 40 && !received; ++i) {
      recorder.Publish(probe, m.SerializeToJson().value());
      for (const auto& env : Drain(*ch, 1, 250ms)) received = received || env->Topic == probe;
    }
    EXPECT_TRUE(received);
  }
  EXPECT_EQ(t->Subscriptions(), before);
  // The lost-connection line always ends in a reason.
  const std::string lost = "<MqttAd> Connection lost with MQTT broker . Error : ";
  std::size_t lost_lines = 0;
  for (const auto& e : logs.sink().Entries()) {
    const auto at = e.find(lost);
    if (at == std::string::npos) continue;
    ++lost_lines;
    EXPECT_NE(e.find_first_not_of(" \n", at + lost.size()), std::string::npos) << e;
  }
  EXPECT_EQ(lost_lines, 1u);
  EXPECT_GE(logs.Count("<MqttAd> Connection established with MQTT broker ."), 2u);
}

TEST(TransportSubscribe, GivesUpWhenTheBrokerNeverAnswers) {
  LogCapture logs(base::logging::Level::kError);
  SilentBroker silent;
  auto o = ShortOptions();
  o.subscribe_timeout = 300ms;
  bus::MqttTransport t(silent.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
  ASSERT_TRUE(t.Start().ok());
  auto st = t.Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "subscribe timed out");
  EXPECT_TRUE(logs.sink().Contains("<MqttAd> Subscribe operation timed out"));
  EXPECT_TRUE(t.Subscriptions().empty());
}

// A subscription asked for while the broker is away, or while it does not
// answer, fails; the broker that comes back gets it all the same, from the
// re-subscription of the next connection, and messages on it are delivered.
TEST(TransportSubscribe, ASubscriptionThatFailedIsMadeByTheNextConnection) {
  struct Case {
    const char* name;
    bool silent;        // connected to a broker that never answers the subscription, else to none at all
    const char* error;  // the Subscribe's error, when it is known
  };
  const Case cases[] = {
      {"broker away: fails at once", false, nullptr},
      {"broker not answering: times out", true, "subscribe timed out"},
  };
  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/#";
  const std::string probe = "pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Broker broker;
    sim::BusRecorder recorder(broker.Uri());
    auto o = ShortOptions();
    o.subscribe_timeout = 300ms;
    std::optional<SilentBroker> silent;
    if (c.silent) {
      // The real broker's port, so that it can come back in its place.
      broker.Stop();
      silent.emplace(SilentBroker::Connect::kAnswered, broker.Port());
    }
    auto t = Connected(broker.Uri(), o);
    auto ch = std::make_shared<bus::MessageCh>(50);
    t->RegisterChannel("ch", ch);
    if (!c.silent) {
      broker.Stop();
      ASSERT_TRUE(test_support::eventually([&] { return !t->IsConnected(); }));
    }
    auto st = t->Subscribe(topic);
    ASSERT_FALSE(st.ok());
    if (c.error) {
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_TRUE(t->Subscriptions().empty());

    silent.reset();
    broker.Restart();
    ASSERT_TRUE(recorder.WaitConnected(10s));
    // No call on the transport: its reconnection subscribes the topic.
    auto m = bus::NewMessage("cmd.a", "s", "null", {});
    bool received = false;
    ASSERT_TRUE(test_support::eventually([&] {
      recorder.Publish(probe, m.SerializeToJson().value());
      for (const auto& env : Drain(*ch, 1, 250ms)) received = received || env->Topic == probe;
      return received;
    })) << "a subscription that failed while the broker was away was never made";
    // Confirmed by the broker.
    ASSERT_TRUE(test_support::eventually([&] { return t->Subscriptions().count(topic) == 1; }));
  }
}

TEST(TransportStart, MakesEveryAttemptOnTheScheduleAgainstNoBroker) {
  LogCapture logs(base::logging::Level::kInfo);
  auto o = ShortOptions();
  o.start_fail_retry_count = 4;  // attempts 1, 2, 3
  o.retry_sleep_unit = 5ms;
  bus::MqttTransport t("tcp://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort()), "test-" + bus::NewUuid(), "",
                       "", true, 1, 1, o);
  auto st = t.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().text().empty());
  EXPECT_EQ(logs.Count("<MqttAd> Connecting to MQTT broker "), 1u);
  EXPECT_EQ(logs.Count("<MqttAd> Connection failed , retrying after "), 3u);
  for (const char* wait : {"after 1 sec.... ", "after 4 sec.... ", "after 9 sec.... "}) {
    EXPECT_TRUE(logs.sink().Contains(wait)) << wait;
  }
  // Not connected: publications are kept for a later connection, subscribing
  // fails; nothing crashes.
  auto m = bus::NewMessage("cmd.a", "s", "null", {});
  EXPECT_TRUE(t.PublishToTopic("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", m).ok());
  bus::Address addr = adapter_cmd();
  EXPECT_TRUE(t.Publish(addr, m).ok());
  EXPECT_FALSE(t.Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
  EXPECT_TRUE(t.Subscriptions().empty());
  // Stopped, it never connects again: publications fail instead of being kept.
  t.Stop();
  EXPECT_FALSE(t.PublishToTopic("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", m).ok());
}

// A server URI the client library does not take is an error from Start,
// like a broker that cannot be reached; nothing throws and nothing crashes.
TEST(TransportStart, AnUnusableServerUriIsAnErrorNotAnException) {
  LogCapture logs(base::logging::Level::kInfo);
  for (const char* uri : {"http://127.0.0.1:1883", "tls://127.0.0.1:1883", "tcpp://127.0.0.1:1883"}) {
    SCOPED_TRACE(uri);
    auto t = bus::NewMqttTransport(uri, "test-" + bus::NewUuid(), "", "", true, 1, 1, ShortOptions());
    auto st = t->Start();
    ASSERT_FALSE(st.ok());
    // The library's reason.
    EXPECT_NE(st.error().text().find("protocol"), std::string::npos) << st.error().text();
    auto m = bus::NewMessage("cmd.a", "s", "null", {});
    EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1", m).ok());
    EXPECT_FALSE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1").ok());
    EXPECT_FALSE(t->IsConnected());
    t->Stop();
  }
}

// User information in the server URI ("tcp://user:password@host:port") is
// taken apart from the host, and no error text shows its password.
TEST(TransportStart, UserInformationInTheServerUriIsTakenAndItsPasswordNeverShown) {
  LogCapture logs(base::logging::Level::kInfo);
  sim::Broker broker;
  const std::string port = std::to_string(broker.Port());
  {
    bus::MqttTransport t("tcp://adax:hunter2@127.0.0.1:" + port, "test-" + bus::NewUuid(), "", "", true, 1, 1,
                         ShortOptions());
    auto st = t.Start();
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_TRUE(t.IsConnected());
    t.Stop();
  }
  for (const std::string uri : {"tcp://adax:hunter2@", "tcp://adax:hunter2@127.0.0.1:99999",
                                "tcp://adax:hunter2@[::1"}) {
    SCOPED_TRACE(uri);
    bus::MqttTransport t(uri, "test-" + bus::NewUuid(), "", "", true, 1, 1, ShortOptions());
    auto st = t.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("adax:***@"), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().text().find("hunter2"), std::string::npos) << st.error().text();
  }
  EXPECT_FALSE(logs.Contains("hunter2"));
}

TEST(TransportStart, ConnectsOnceTheBrokerComesUp) {
  sim::Broker broker;
  broker.Stop();
  auto o = ShortOptions();
  o.retry_sleep_unit = 50ms;  // waits of 50, 200, 450, 800 ms ...
  bus::MqttTransport t(broker.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
  LogCapture logs(base::logging::Level::kInfo);
  // The broker comes up once the first attempt has failed.
  std::jthread later([&] {
    if (test_support::eventually([&] { return logs.Count("<MqttAd> Connection failed , retrying") > 0; })) {
      broker.Restart();
    }
  });
  auto st = t.Start();
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(t.IsConnected());
}

// The client's own reconnection connects it while the start sleeps after a
// failed attempt: the start ends then, instead of sleeping on and making an
// attempt beside that connection (whose outcome never comes).
TEST(TransportStart, EndsWhenTheClientConnectsByItselfWhileItSleeps) {
  sim::Broker broker;
  broker.Stop();
  auto o = ShortOptions();
  o.retry_sleep_unit = std::chrono::minutes(10);  // far beyond the wait below
  bus::MqttTransport t(broker.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
  LogCapture logs(base::logging::Level::kInfo);
  std::jthread later([&] {
    if (test_support::eventually([&] { return logs.Count("<MqttAd> Connection failed , retrying") > 0; })) {
      broker.Restart();
    }
  });
  StartOnAThread start(t);
  ASSERT_TRUE(test_support::eventually([&] { return start.Ended(); }))
      << "the start slept on although the client was connected";
  EXPECT_EQ(*start.Outcome(), "");
  EXPECT_TRUE(t.IsConnected());
  EXPECT_EQ(logs.Count("<MqttAd> Connection failed , retrying"), 1u);
}

// A listener that takes the connection and reads the CONNECT but never
// answers: each attempt ends by a time-out, the start retries on its schedule
// and ends (with the last attempt's error once the schedule is spent), and
// connects once a real broker answers on that port. A connect asked for
// while the client's previous one is still pending opens no new connection;
// the transport's connect time-out and the start's bound on the attempt give
// the same error.
TEST(TransportStart, AnAttemptTheBrokerNeverAnswersEndsByTheConnectTimeOut) {
  struct Case {
    const char* name;
    bool broker_later;  // the real broker takes the port after the first failed attempt
    int retry_count;
    std::chrono::milliseconds sleep_unit;
  };
  const Case cases[] = {
      {"never answered: the schedule is spent", false, 3, 10ms},  // attempts 1 and 2
      {"a real broker later: connects", true, 10, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Broker broker;
    broker.Stop();
    std::optional<SilentBroker> mute(std::in_place, SilentBroker::Connect::kUnanswered, broker.Port());
    auto o = ShortOptions();
    o.connect_timeout = 1s;
    o.start_fail_retry_count = c.retry_count;
    o.retry_sleep_unit = c.sleep_unit;
    bus::MqttTransport t(broker.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
    LogCapture logs(base::logging::Level::kInfo);
    StartOnAThread start(t);
    auto ended = [&] { return start.Ended(); };

    if (c.broker_later) {
      ASSERT_TRUE(test_support::eventually([&] { return logs.Count("<MqttAd> Connection failed , retrying") > 0; }));
      // The first attempt reached the listener and got no answer: only its
      // time-out ended it.
      EXPECT_GE(mute->ConnectsRead(), 1);
      mute.reset();
      broker.Restart();
      ASSERT_TRUE(test_support::eventually(ended)) << "the start did not end";
      EXPECT_EQ(*start.Outcome(), "");
      EXPECT_TRUE(t.IsConnected());
    } else {
      ASSERT_TRUE(test_support::eventually(ended)) << "the start did not end";
      // Ended by a time-out, not by a refusal or a closed socket.
      EXPECT_EQ(*start.Outcome(), "connect timed out");
      EXPECT_FALSE(t.IsConnected());
      EXPECT_GE(mute->ConnectsRead(), 1);
      EXPECT_EQ(logs.Count("<MqttAd> Connection failed , retrying"), 2u);
    }
  }
}

// ---- the socket ----

// This process's TCP sockets connected to the loopback port, with their
// inodes (a new connection is a new socket).
struct OwnSocket {
  int fd;
  ino_t inode;
};
std::vector<OwnSocket> sockets_connected_to(std::uint16_t port) {
  std::vector<OwnSocket> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) out.push_back({static_cast<int>(fd), st.st_ino});
  }
  ::closedir(dir);
  return out;
}

int nodelay_of(int fd) {
  int on = -1;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
  return on;
}

// Nagle's algorithm is off on the transport's connection, the first one and
// the one after a reconnect: an answer written right behind the client's
// acknowledgement of a request is sent at once. (A plain socket to the same
// broker shows what the option reads when it is not set.)
TEST(TransportSocket, EveryConnectionToTheBrokerSetsTcpNoDelay) {
  sim::Broker broker;
  {
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(broker.Port());
    ASSERT_EQ(::connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(nodelay_of(plain), 0);
    ::close(plain);
  }
  ASSERT_TRUE(sockets_connected_to(broker.Port()).empty());

  auto t = Connected(broker.Uri());
  const auto first = sockets_connected_to(broker.Port());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(nodelay_of(first[0].fd), 1) << "first connection";
  // A call into the client orders the look at its socket before the
  // network thread closes it (for ThreadSanitizer's view of descriptors).
  auto m = bus::NewMessage("evt.x.report", "x", "null", {});
  ASSERT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:probe/ad:1", m).ok());

  broker.Stop();
  ASSERT_TRUE(test_support::eventually([&] { return !t->IsConnected(); }));
  broker.Restart();
  ASSERT_TRUE(test_support::eventually([&] { return t->IsConnected(); }));
  const auto second = sockets_connected_to(broker.Port());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].inode, first[0].inode) << "the reconnect made no new connection";
  EXPECT_EQ(nodelay_of(second[0].fd), 1) << "after the reconnect";
}

}  // namespace

// ---- a broker at its limits ----

TEST(TransportReasons, EveryResultCodeOfTheClientHasAText) {
  const std::string unknown = mosquitto_strerror(-1000);  // the client's text for a code it does not know
  for (int rc = MOSQ_ERR_AUTH_CONTINUE; rc <= MOSQ_ERR_ALREADY_EXISTS; ++rc) {
    errno = 0;
    const std::string text = bus::mqtt_reason_text(rc);
    EXPECT_FALSE(text.empty()) << rc;
    EXPECT_NE(text, unknown) << rc;
  }
  EXPECT_EQ(bus::mqtt_reason_text(MOSQ_ERR_KEEPALIVE), "no answer to keep-alive");
  errno = ECONNRESET;
  EXPECT_EQ(bus::mqtt_reason_text(MOSQ_ERR_ERRNO), std::strerror(ECONNRESET));
  // A code of a later client version still names itself.
  EXPECT_NE(bus::mqtt_reason_text(4242).find("4242"), std::string::npos);
}

// Messages beyond the inbound queue wait in the socket while a handler holds
// the delivery thread: all of them are delivered, in order, once it lets go;
// meanwhile the keep-alive goes out and its answer, unread behind them,
// never costs the connection.
TEST(TransportHoldBack, AFullInboundQueueStopsTheReadingAndLosesNothing) {
  LogCapture logs(base::logging::Level::kInfo);
  sim::RawListener broker(sim::RawListener::Answer::kMqtt);
  auto o = ShortOptions();
  o.inbound_queue_depth = 2;
  o.keep_alive = 5s;  // the client's shortest
  o.ping_timeout = 200ms;
  auto t = bus::NewMqttTransport(broker.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 1, o);
  ASSERT_TRUE(t->Start().ok());
  const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
  ASSERT_TRUE(t->Subscribe(topic).ok());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lets the handler go on every way out of the test.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } let_go{release};
  std::mutex mu;
  std::vector<std::int64_t> seen;
  t->RegisterHandler(
      "h",
      [&](const std::shared_ptr<bus::Message>& env) {
        if (!env->Payload) return;
        const auto v = env->Payload->GetStringValue();
        if (!v.ok()) return;
        const std::int64_t i = std::stoll(*v);
        if (i == 0) {
          entered.set_value();
          released.wait();
        }
        std::lock_guard lk(mu);
        seen.push_back(i);
      },
      {topic, "*", "*"});

  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    broker.Publish(topic, bus::NewMessage("cmd.x", "s", "string", std::to_string(i)).SerializeToJson().value(), 1);
  }
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  // Held for two keep-alives, each answered behind messages nobody reads:
  // the first one's answer waits unread past its time-out, the second one
  // goes out though the client never saw that answer.
  const int pings_before = broker.PingsAnswered();
  ASSERT_TRUE(test_support::eventually([&] { return broker.PingsAnswered() >= pings_before + 2; }));
  EXPECT_TRUE(t->IsConnected());
  let_go();

  std::vector<std::int64_t> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back(i);
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= expected.size();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, expected);
  }
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(logs.Count("Connection lost"), 0u);
  EXPECT_EQ(logs.Count("dropped"), 0u);
  EXPECT_EQ(broker.Connects(), 1);
}

// A broker that stops answering keep-alives, and one that stops reading, are
// given up with the reason; the transport then reconnects to the real
// broker and sends what it kept meanwhile, within the bound.
TEST(TransportStall, AStalledBrokerIsGivenUpWithItsReasonAndTheRealOneTakesOver) {
  struct Case {
    const char* name;
    sim::RawListener::Answer stand_in;
    std::chrono::seconds keep_alive;
    std::chrono::milliseconds ping_timeout;
    std::chrono::milliseconds write_timeout;
    bool flood;  // publications the stalled broker never takes
    const char* reason;
  };
  const Case cases[] = {
      {"stops answering", sim::RawListener::Answer::kMqttNoAnswers, 5s, 300ms, 1h, false,
       "no answer to keep-alive within 0.3 s"},
      {"stops reading", sim::RawListener::Answer::kMqttNoReading, 3600s, 1h, 300ms, true,
       "nothing could be written for 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(base::logging::Level::kInfo);
    sim::Broker broker;
    auto o = ShortOptions();
    o.keep_alive = c.keep_alive;
    o.ping_timeout = c.ping_timeout;
    o.write_timeout = c.write_timeout;
    o.max_buffered_messages = 8;
    // QoS 0: what the stalled connection took is lost with it, so what
    // arrives later is exactly what the transport kept.
    auto t = bus::NewMqttTransport(broker.Uri(), "test-" + bus::NewUuid(), "", "", true, 1, 0, o);
    ASSERT_TRUE(t->Start().ok());
    const std::string topic = "pt:j1/mt:evt/rt:app/rn:stall/ad:1";
    auto ch = std::make_shared<bus::MessageCh>(50);
    t->RegisterChannel("ch", ch);
    ASSERT_TRUE(t->Subscribe(topic).ok());

    // The stand-in takes the broker's port; the transport reconnects to it.
    broker.Stop();
    std::optional<sim::RawListener> stand_in(std::in_place, c.stand_in, broker.Port());
    ASSERT_TRUE(test_support::eventually([&] { return stand_in->Connects() == 1 && t->IsConnected(); }));
    const std::string lost = std::string("<MqttAd> Connection lost with MQTT broker . Error : ") + c.reason;
    std::vector<std::int64_t> kept;
    if (c.flood) {
      // Large publications until the socket is full and the buffer past its
      // bound: the newest eight are kept.
      const std::string big(64 * 1024, 'x');
      for (std::int64_t i = 1; i <= 200 && logs.Count("<MqttAd> Publication buffer is full (8 messages)") < 4; ++i) {
        auto m = bus::NewMessage("evt.x.report", "x", "str_map", bus::StrMap{{"i", std::to_string(i)}, {"pad", big}});
        ASSERT_TRUE(t->PublishToTopic(topic, m).ok());
        kept.push_back(i);
      }
      ASSERT_GE(logs.Count("<MqttAd> Publication buffer is full (8 messages)"), 4u);
      kept.erase(kept.begin(), kept.end() - 8);
    }
    // (The transport may connect to the stand-in again, and lose it again.)
    ASSERT_TRUE(test_support::eventually([&] { return logs.Count(lost) >= 1; })) << c.reason;

    stand_in.reset();
    broker.Restart();
    ASSERT_TRUE(test_support::eventually([&] { return t->IsConnected(); }));
    // The re-subscription goes before what was kept; a last publication
    // comes after everything kept.
    auto last = bus::NewMessage("evt.x.report", "x", "str_map", bus::StrMap{{"i", "0"}});
    ASSERT_TRUE(t->PublishToTopic(topic, last).ok());
    std::vector<std::int64_t> arrived;
    for (bool done = false; !done;) {
      auto got = Drain(*ch, 1, 20s);
      ASSERT_EQ(got.size(), 1u) << "the last publication never came";
      ASSERT_TRUE(got[0]->Payload);
      auto m = got[0]->Payload->GetStrMapValue();
      ASSERT_TRUE(m.ok());
      const std::int64_t i = std::stoll((*m)->at("i"));
      done = i == 0;
      if (!done) arrived.push_back(i);
    }
    EXPECT_EQ(arrived, kept);
    EXPECT_EQ(logs.Count("Unknown error"), 0u);
  }
}
