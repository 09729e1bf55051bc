#pragma once
// A router wired to real parts: a mosquitto broker, the MQTT transport, a
// configuration service in a temporary work directory holding the installed
// defaults, the heater cloud client pointed at the fake heater cloud, the real
// state processor, and a poller that only records what it is asked to do.
// A bus recorder sees everything published; the hub's side is played by
// publishing raw payloads through it.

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
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "support/files.hpp"
#include "support/memory_sink.hpp"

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

// Records the calls the router makes to the poller.
class RecordingPoller : public cloud::Poller {
 public:
  void Reset(std::int32_t minutes) override { add("Reset " + std::to_string(minutes)); }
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
    logging::SetLevel(logging::Level::kInfo);
    logging::SetSink(sink_);
    Prepare(dir_);

    auto svc = adapter::NewConfigService(dir_.path().string() + "/");
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    config_ = std::move(*svc);

    cloud_.SetHubToken(kHubToken);
    cloud_.AddOAuthToken(kOAuthToken, kUser);
    cloud::SetPartnerURLsFromBase(cloud_.Url());

    bus::MqttTransportOptions options;
    options.start_fail_retry_count = 3;
    options.retry_sleep_unit = 50ms;
    options.receive_ch_timeout = 5s;
    transport_ = std::make_unique<bus::MqttTransport>(broker_.Uri(), "adax-router-test", "", "", true, 1, 1, options);
    ASSERT_TRUE(transport_->Start().ok());

    lifecycle_ = lifecycle::New();
    client_ = std::make_unique<cloud::Client>(kHubToken, *config_, 5s, cloud_.Url() + std::string(cloud::kUsersPath));
    processor_ = std::make_unique<cloud::StateProcessor>(*config_, *transport_);
    router_ = adapter::NewFromQuibRouter(*transport_, *transport_, *lifecycle_, *config_, *client_, *processor_,
                                         poller_, Environment(), Retry());
    router_->Start();
  }

  void TearDown() override {
    router_.reset();
    logging::SetSink(nullptr);
    logging::SetLevel(logging::Level::kInfo);
  }

  // Publishes a command as the hub would and returns its "uid".
  std::string Send(const std::string& type, const std::string& val_t, const Json& val, bool with_resp_to = true,
                   const std::string& serv = "adax", const std::string& topic = kCmdTopic) {
    const std::string uid = "uid-" + std::to_string(++counter_);
    Json msg = {{"type", type}, {"serv", serv}, {"val_t", val_t}, {"val", val}, {"props", nullptr},
                {"tags", nullptr}, {"ver", "1"}, {"ctime", "2024-03-05T14:07:09+01:00"}, {"uid", uid}};
    if (with_resp_to) msg["resp_to"] = kRespTopic;
    recorder_.Publish(topic, msg.dump());
    return uid;
  }

  // Waits until the router has handled everything sent before, on both
  // lanes, and its messages are recorded. The delivery thread takes messages
  // in order, so once it answers a state request sent now, every earlier read
  // is answered and every earlier cloud-bound command is queued; a task queued
  // on the cloud lane after them runs once they have run; and the answer to a
  // second state request, published after all that on the same connection,
  // is recorded after their messages.
  void Drain() {
    DrainStateRequest();
    auto done = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(router_->RunOnCloudLane([done] { done->set_value(); }));
    ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready) << "the cloud lane did not drain";
    DrainStateRequest();
  }
  void DrainStateRequest() {
    const std::string topic = "pt:j1/mt:rsp/rt:app/rn:drain/ad:" + std::to_string(++counter_);
    Json msg = {{"type", "cmd.app.get_state"}, {"serv", "adax"}, {"val_t", "null"}, {"val", nullptr},
                {"ver", "1"}, {"uid", "drain"}, {"resp_to", topic}};
    recorder_.Publish(kCmdTopic, msg.dump());
    ASSERT_TRUE(recorder_.WaitForCount(topic, 1, kWait)) << "the router did not answer";
  }

  // Parsed payloads on one topic, optionally only those of one type.
  std::vector<Json> On(const std::string& topic, const std::string& type = "") const {
    std::vector<Json> out;
    for (const auto& p : recorder_.PayloadsOn(topic)) {
      Json j = Json::parse(p, nullptr, false);
      if (j.is_discarded()) continue;
      if (!type.empty() && j.value("type", "") != type) continue;
      out.push_back(std::move(j));
    }
    return out;
  }

  // Everything published by the adapter (commands sent by the test left out).
  std::vector<sim::Recorded> Published() const {
    std::vector<sim::Recorded> out;
    for (auto& m : recorder_.Messages()) {
      if (m.topic.find("/mt:cmd/") != std::string::npos || m.topic == kCmdTopic) continue;
      if (m.topic.find("rn:drain") != std::string::npos) continue;
      out.push_back(m);
    }
    return out;
  }

  bool WaitFor(const std::string& topic, std::size_t n) { return recorder_.WaitForCount(topic, n, kWait); }

  // Stores a configuration and a state of the default scenario as a login
  // would have left them.
  void StoreScenario(const sim::HeaterScenario& scenario = sim::FakeHeaterCloud::DefaultScenario()) {
    cloud_.SetScenario(scenario);
    ASSERT_TRUE(config_->SetUserID(kUser).ok());
    auto configuration = client_->GetConfiguration(kUser);
    ASSERT_TRUE(configuration.ok()) << configuration.error().text();
    auto state = client_->GetState(kUser);
    ASSERT_TRUE(state.ok()) << state.error().text();
    ASSERT_TRUE(config_->SetAdaxState(*state).ok());
    cloud_.ClearRequests();
  }

  std::shared_ptr<test_support::MemorySink> sink_ = std::make_shared<test_support::MemorySink>();
  WorkDir dir_;
  sim::Broker broker_;
  sim::FakeHeaterCloud cloud_{sim::FakeHeaterCloud::DefaultScenario()};
  sim::BusRecorder recorder_{broker_.Uri()};
  std::unique_ptr<adapter::Service> config_;
  std::unique_ptr<bus::MqttTransport> transport_;
  std::unique_ptr<lifecycle::Lifecycle> lifecycle_;
  std::unique_ptr<cloud::Client> client_;
  std::unique_ptr<cloud::Processor> processor_;
  RecordingPoller poller_;
  std::unique_ptr<adapter::QUIBRouter> router_;
  int counter_ = 0;
};

}  // namespace routertest
