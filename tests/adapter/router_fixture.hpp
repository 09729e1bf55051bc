#pragma once
// A router wired to real parts, in process and without a broker: a
// configuration service in a temporary work directory holding the installed
// defaults, the heater cloud client pointed at the fake heater cloud, the real
// state processor, and a poller that only records what it is asked to do.
// The hub's side is played by handing raw payloads to the inbound delivery of
// an MQTT transport that never connects (the router registers with it as
// with the adapter's); everything the router and the processor publish goes
// to a recording publisher.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/config_service.hpp"
#include "adapter/router.hpp"
#include "base/logger.hpp"
#include "bus/message.hpp"
#include "bus/mqtt_transport.hpp"
#include "cloud/client.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "cloud/urls.hpp"
#include "framework/lifecycle.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "support/files.hpp"
#include "support/memory_sink.hpp"
#include "support/recording_publisher.hpp"

namespace routertest {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline constexpr char kCmdTopic[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
inline constexpr char kEvtTopic[] = "pt:j1/mt:evt/rt:ad/rn:adax/ad:1";
inline constexpr char kRespTopic[] = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
inline constexpr char kHubToken[] = "hub-token";
inline constexpr char kOAuthToken[] = "oauth-token";
inline constexpr std::int32_t kUser = 1001;
inline constexpr auto kWait = 5s;

inline std::string DeviceTopic(const std::string& mt, const std::string& service, const std::string& device) {
  return "pt:j1/mt:" + mt + "/rt:dev/rn:adax/ad:1/sv:" + service + "/ad:" + device;
}

// Stores kUser with the configuration and the state the cloud answers now,
// as a login would have left them.
inline void StoreLoginOf(adapter::Service& config, const cloud::Client& client) {
  ASSERT_TRUE(config.SetUserID(kUser).ok());
  auto configuration = client.GetConfiguration(kUser);
  ASSERT_TRUE(configuration.ok()) << configuration.error().text();
  ASSERT_TRUE(config.SetAdaxConfiguration(*configuration).ok());
  auto state = client.GetState(kUser);
  ASSERT_TRUE(state.ok()) << state.error().text();
  ASSERT_TRUE(config.SetAdaxState(*state).ok());
}

// Records the calls the router makes to the poller.
class RecordingPoller : public cloud::Poller {
 public:
  base::Status Reset(std::int32_t minutes) override {
    add("Reset " + std::to_string(minutes));
    if (fail_reset_) return base::Error("storage: cannot save poll interval: disk full");
    return {};
  }
  // Whether Reset's store fails.
  void FailReset(bool fail) { fail_reset_ = fail; }
  void Start() override { add("Start"); }
  void Stop() override { add("Stop"); }
  void NetworkAppeared() override { add("NetworkAppeared"); }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<bool> fail_reset_{false};
};

// A temporary work directory with the installed defaults in "defaults/".
class WorkDir {
 public:
  WorkDir() {
    std::filesystem::create_directories(path() / "defaults");
    for (const char* name : {"config.json", "app-manifest.json"}) {
      std::filesystem::copy_file(std::filesystem::path(ADAX_SOURCE_DIR) / "defaults" / name,
                                 path() / "defaults" / name);
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  void Write(const std::string& relative, const std::string& content) const {
    test_support::write_file(path() / relative, content);
  }
  Json ReadJson(const std::string& relative) const { return Json::parse(test_support::read_file(path() / relative)); }

 private:
  test_support::TempDir dir_{"adax-router"};
};

class RouterTest : public ::testing::Test {
 protected:
  // The hub's environment the router is given, as the run sequence reads it
  // from the hub information file.
  virtual std::string Environment() const { return "prod"; }
  // Files a test wants in the work directory before the configuration loads.
  virtual void Prepare(const WorkDir&) {}
  // How the router tries a refused target again.
  virtual adapter::TargetRetry Retry() const { return {}; }

  void SetUp() override {
    base::logging::SetLevel(base::logging::Level::kInfo);
    base::logging::SetSink(sink_);
    Prepare(dir_);

    auto svc = adapter::NewConfigService(dir_.path().string() + "/");
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    config_ = std::move(*svc);

    cloud_.SetHubToken(kHubToken);
    cloud_.AddOAuthToken(kOAuthToken, kUser);
    cloud::SetPartnerURLsFromBase(cloud_.Url());

    // Never started: it connects to nothing, and its subscriptions fail.
    inbound_ = std::make_unique<bus::MqttTransport>("tcp://127.0.0.1:1", "adax-router-test", "", "", true, 1, 1);

    lifecycle_ = lifecycle::New();
    client_ = std::make_unique<cloud::Client>(kHubToken, 5s, cloud_.Url() + std::string(cloud::kUsersPath));
    processor_ = std::make_unique<cloud::StateProcessor>(*config_, published_);
    router_ = adapter::NewFromQuibRouter(*inbound_, published_, *lifecycle_, *config_, *client_, *processor_,
                                         poller_, Environment(), Retry());
    router_->Start();
    sink_->Clear();  // the subscriptions' failures
  }

  void TearDown() override {
    router_.reset();
    base::logging::SetSink(nullptr);
    base::logging::SetLevel(base::logging::Level::kInfo);
  }

  // Delivers a command as the hub would publish it and returns its "uid". The
  // transport's delivery runs on the calling thread: a read or a change that
  // runs at once has been handled when Send returns, a cloud-bound command
  // handed to the cloud lane.
  std::string Send(const std::string& type, const std::string& val_t, const Json& val, bool with_resp_to = true,
                   const std::string& serv = "adax", const std::string& topic = kCmdTopic) {
    const std::string uid = "uid-" + std::to_string(++counter_);
    Json msg = {{"type", type}, {"serv", serv}, {"val_t", val_t}, {"val", val}, {"props", nullptr},
                {"tags", nullptr}, {"ver", "1"}, {"ctime", "2024-03-05T14:07:09+01:00"}, {"uid", uid}};
    if (with_resp_to) msg["resp_to"] = kRespTopic;
    DeliverRaw(topic, msg.dump());
    return uid;
  }
  // Delivers a payload as received on `topic`, whatever it holds.
  void DeliverRaw(const std::string& topic, const std::string& payload) { inbound_->DeliverInbound(topic, payload); }

  // Waits until the router has handled everything sent before, on both
  // lanes, and its messages are recorded. What Send hands to the cloud lane
  // is queued when Send returns, so a task queued on the lane now runs once
  // every earlier cloud-bound command has run; the publisher records on the
  // publishing thread, before the publication returns.
  void Drain() {
    auto done = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(router_->RunOnCloudLane([done] { done->set_value(); }));
    ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready) << "the cloud lane did not drain";
  }

  // Parsed payloads on one topic, optionally only those of one type.
  std::vector<Json> On(const std::string& topic, const std::string& type = "") const {
    std::vector<Json> out;
    for (const auto& m : published_.On(topic)) {
      Json j = Json::parse(m.payload, nullptr, false);
      if (j.is_discarded()) continue;
      if (!type.empty() && j.value("type", "") != type) continue;
      out.push_back(std::move(j));
    }
    return out;
  }

  // Everything the router and the processor published, in order.
  std::vector<test_support::PublishedMessage> Published() const { return published_.Messages(); }

  bool WaitFor(const std::string& topic, std::size_t n) { return published_.WaitForCount(topic, n, kWait); }

  // Stores a configuration and a state of the default scenario as a login
  // would have left them.
  void StoreScenario(const sim::HeaterScenario& scenario = sim::FakeHeaterCloud::DefaultScenario()) {
    cloud_.SetScenario(scenario);
    StoreLoginOf(*config_, *client_);
    cloud_.ClearRequests();
  }

  std::shared_ptr<test_support::MemorySink> sink_ = std::make_shared<test_support::MemorySink>();
  WorkDir dir_;
  sim::FakeHeaterCloud cloud_{sim::FakeHeaterCloud::DefaultScenario()};
  test_support::RecordingPublisher published_;
  std::unique_ptr<adapter::Service> config_;
  std::unique_ptr<bus::MqttTransport> inbound_;
  std::unique_ptr<lifecycle::Lifecycle> lifecycle_;
  std::unique_ptr<cloud::Client> client_;
  std::unique_ptr<cloud::Processor> processor_;
  RecordingPoller poller_;
  std::unique_ptr<adapter::QUIBRouter> router_;
  int counter_ = 0;
};

}  // namespace routertest
