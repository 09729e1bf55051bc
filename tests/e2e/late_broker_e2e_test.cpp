// The adapter started while the hub's broker is not there yet, as at a hub's
// boot: a broker late by a moment or by several retries, a broker restarted
// while the hub token is asked for, and a listener that takes the connection
// and never answers it. Every start ends with an adapter that answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// When the start makes its first attempt at or after `delay` from the
// adapter's start: attempts come after sleeps of 1, 4, 9, 16 ... seconds.
std::chrono::milliseconds attempt_after(std::chrono::milliseconds delay) {
  std::chrono::milliseconds at{0};
  for (int n = 1; at < delay; ++n) at += std::chrono::seconds(n * n);
  return at;
}

// What a start takes once connected (the hub token's own connection, the
// internet check), with room for a loaded machine.
constexpr std::chrono::milliseconds kRestOfStart = 20s;

// A listener on a given loopback port that accepts every connection, reads
// what comes and never writes a byte.
class MuteListener {
 public:
  explicit MuteListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      throw std::runtime_error("mute listener: cannot listen on port " + std::to_string(port));
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Closes the listener and every connection it took.
  ~MuteListener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  // Bytes read from all connections so far (a CONNECT packet is some).
  std::size_t BytesRead() const { return bytes_; }

 private:
  void serve(const std::stop_token& stop) {
    std::vector<int> clients;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[512];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) bytes_ += static_cast<std::size_t>(n);
      }
    }
    for (int c : clients) ::close(c);
  }

  int fd_ = -1;
  std::atomic<std::size_t> bytes_{0};
  std::jthread thread_;
};

class LateBrokerHub : public Hub {
 protected:
  // The broker goes away, and the hub's own clients with it.
  void BrokerAway() {
    recorder_.reset();
    bridge_.reset();
    broker_->Stop();
  }
  // The broker listens again on its port; the hub's clients are back.
  void BrokerBack() {
    broker_->Restart();
    bridge_ = std::make_unique<sim::CloudBridge>(broker_->Uri());
    recorder_ = std::make_unique<sim::BusRecorder>(broker_->Uri());
  }
  // The adapter finished its start before `deadline` and answers a state
  // request.
  void ExpectAnswersBy(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured", std::max(left, 0ms)))
        << "the start did not end within the retry schedule";
    auto uid = SendApp("cmd.app.get_state", "null", nullptr);
    auto reply = ReplyTo(uid, "evt.app.state_report");
    ASSERT_TRUE(reply.has_value()) << "no answer to get_state";
    EXPECT_EQ((*reply)["val"]["app"], "NOT_CONFIGURED");
  }
};

class RobustnessLateBroker : public LateBrokerHub, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// The adapter's own start lies between `launched` and `started`, and its
// attempts come at fixed offsets from it: the first offset past the broker's
// return counted from `launched` is an attempt that finds the broker
// listening, and counted from `started` it bounds when that attempt comes. (A
// broker back at the very moment of an attempt would race that attempt; the
// bound takes the next one.)
TEST_P(RobustnessLateBroker, AnswersWithinTheRetrySchedule) {
  const auto delay = GetParam();
  BrokerAway();
  const auto launched = Clock::now();
  StartAdapter();
  const auto started = Clock::now();
  ASSERT_TRUE(WaitForLog("<MqttAd> Connecting to MQTT broker"));
  std::this_thread::sleep_until(started + delay);
  BrokerBack();
  const auto back = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - launched) + 1ms;
  ExpectAnswersBy(started + attempt_after(back) + kRestOfStart);
}

INSTANTIATE_TEST_SUITE_P(Delays, RobustnessLateBroker, ::testing::Values(300ms, 1s, 2s, 5s, 9s),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

class RobustnessLateStart : public LateBrokerHub {};

TEST_F(RobustnessLateStart, TheBrokerRestartedWhileTheHubTokenIsAskedFor) {
  // The first request is not answered: the broker restarts while the token
  // loader waits for it, and a bridge that answers comes back with it.
  bridge_->SetOptions({.mode = sim::BridgeMode::kSilent});
  StartAdapter();
  const auto started = Clock::now();
  ASSERT_TRUE(bridge_->WaitForRequests(1, 20s));
  BrokerAway();
  BrokerBack();
  // The loader's next attempt comes after its time-out (5 s) and retry delay
  // (10 s).
  ExpectAnswersBy(started + 15s + kRestOfStart);
  EXPECT_TRUE(adax_->Stderr().find("token loader: CloudBridge is not responding") != std::string::npos);
}

TEST_F(RobustnessLateStart, AListenerThatNeverAnswersTheConnectionMakesTheStartRetry) {
  BrokerAway();
  std::optional<MuteListener> mute;
  mute.emplace(broker_->Port());
  StartAdapter();
  const auto started = Clock::now();
  // The adapter's CONNECT is read and never answered; then the listener goes
  // and the real broker comes.
  ASSERT_TRUE(test_support::eventually([&] { return mute->BytesRead() > 0; }));
  mute.reset();
  BrokerBack();
  ASSERT_TRUE(WaitForLog("<MqttAd> Connection failed , retrying after 1 sec"));
  ExpectAnswersBy(started +
                  attempt_after(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)) +
                  kRestOfStart);
}

}  // namespace
}  // namespace e2e
