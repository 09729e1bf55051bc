#pragma once
// The hub around a real adax process: a mosquitto broker, the hub's cloud
// bridge, the fake heater cloud, a work directory with the installed defaults
// and a hub information file, and a bus recorder that plays the hub's part.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bus/message.hpp"
#include "sim/broker.hpp"
#include "sim/bus_recorder.hpp"
#include "sim/cloud_bridge.hpp"
#include "sim/fake_heater_cloud.hpp"
#include "sim/process.hpp"
#include "sim/work_dir.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace e2e {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:adax/ad:1";
inline constexpr char kAdapterEvt[] = "pt:j1/mt:evt/rt:ad/rn:adax/ad:1";
inline constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:hubtest/ad:1";
inline constexpr char kUserToken[] = "user-token";
inline constexpr std::int32_t kUser = 1001;

inline std::string DeviceTopic(const std::string& mt, const std::string& service, const std::string& id) {
  return "pt:j1/mt:" + mt + "/rt:dev/rn:adax/ad:1/sv:" + service + "/ad:" + id;
}

// How many times `what` occurs in `text`, without overlaps.
inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

using test_support::read_file;
using test_support::write_file;

class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<sim::Broker>();
    bridge_ = std::make_unique<sim::CloudBridge>(broker_->Uri());
    cloud_ = std::make_unique<sim::FakeHeaterCloud>(sim::FakeHeaterCloud::DefaultScenario());
    cloud_->SetHubToken("hub-token");
    cloud_->AddOAuthToken(kUserToken, kUser);
    recorder_ = std::make_unique<sim::BusRecorder>(broker_->Uri());

    temp_ = std::make_unique<test_support::TempDir>(
        std::string("adax-e2e-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = temp_->path();
    auto written = sim::WriteWorkDir(dir_, std::filesystem::path(ADAX_SOURCE_DIR) / "defaults",
                                     {{"mqtt_server_uri", broker_->Uri()}, {"log_level", "debug"}}, "h1");
    ASSERT_TRUE(written.ok()) << written.error().text();
  }

  void TearDown() override {
    if (adax_) {
      adax_->Stop();
      if (HasFailure()) std::cerr << "---- adax log ----\n" << adax_->Stderr() << "------------------\n";
    }
    adax_.reset();
    recorder_.reset();
    bridge_.reset();
    cloud_.reset();
    broker_.reset();
    temp_.reset();
  }

  // Stores a logged-in user with the cloud's configuration, as a login leaves it.
  void StoreUser(std::int32_t user) {
    write_file(dir_ / "data/config.json", json{{"user", user}}.dump());
  }

  // `env`: variables beside the hub's, or replacing them.
  void StartAdapter(const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all{{"ADAX_HUB_INFO_PATH", (dir_ / "hub.json").string()},
                                           {"ADAX_PARTNER_API_URL", cloud_->Url()},
                                           {"ADAX_HEATER_API_URL", cloud_->Url()},
                                           {"ADAX_INTERNET_CHECK_HOST", "localhost"}};
    for (const auto& [key, value] : env) all[key] = value;
    adax_ = std::make_unique<sim::Process>(std::vector<std::string>{ADAX_BINARY, "-c", dir_.string()}, all,
                                           dir_ / "out");
  }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return adax_->WaitForOutput(text, timeout);
  }

  // Sends a request as the hub does; returns its uid.
  std::string Send(const std::string& topic, const std::string& service, const std::string& type,
                   const std::string& val_t, const json& val, bool with_reply_topic = true) {
    std::string uid = bus::NewUuid();
    json msg{{"type", type}, {"serv", service}, {"val_t", val_t}, {"val", val}, {"props", nullptr},
             {"tags", nullptr}, {"ver", "1"}, {"uid", uid}, {"src", "hubtest"}, {"ctime", "2026-12-15T08:00:00Z"}};
    if (with_reply_topic) msg["resp_to"] = kReplyTopic;
    recorder_->Publish(topic, msg.dump());
    return uid;
  }
  std::string SendApp(const std::string& type, const std::string& val_t, const json& val, bool reply = true) {
    return Send(kAdapterCmd, "adax", type, val_t, val, reply);
  }

  // Messages of `type` received on `topic`, parsed.
  // Waits run their predicate under the recorder's lock on every arrival, so
  // a payload that cannot match is passed over before it is parsed: a burst
  // of large reports would otherwise hold up the recorder's own client.
  static std::vector<json> Select(const std::vector<sim::Recorded>& all, const std::string& topic,
                                  const std::string& type, const std::string& corid = "") {
    std::vector<json> out;
    for (const auto& r : all) {
      if (r.topic != topic || r.payload.find(type) == std::string::npos) continue;
      if (!corid.empty() && r.payload.find(corid) == std::string::npos) continue;
      auto j = json::parse(r.payload, nullptr, false);
      if (!j.is_discarded() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  std::vector<json> Received(const std::string& topic, const std::string& type) const {
    return Select(recorder_->Messages(), topic, type);
  }

  // Waits for `n` messages of `type` on `topic`.
  std::vector<json> WaitFor(const std::string& topic, const std::string& type, std::size_t n = 1,
                            std::chrono::milliseconds timeout = 20s) {
    recorder_->WaitFor(
        [&](const std::vector<sim::Recorded>& all) { return Select(all, topic, type).size() >= n; }, timeout);
    return Received(topic, type);
  }

  // The reply to `uid` on the hub's reply topic.
  std::optional<json> ReplyTo(const std::string& uid, const std::string& type, std::chrono::milliseconds timeout = 20s) {
    std::optional<json> found;
    recorder_->WaitFor(
        [&](const std::vector<sim::Recorded>& all) {
          for (const auto& j : Select(all, kReplyTopic, type, uid)) {
            if (j.value("corid", "") == uid) {
              found = j;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Waits until the adapter has handled every command sent before, on both
  // lanes: a delete goes through the delivery thread, which takes messages in
  // order (every earlier read is answered then), and then through the cloud
  // lane after every earlier cloud-bound command. Its exclusion report, for
  // an address no heater has, carries the returned uid as "corid".
  std::string Settle() {
    const std::string uid = SendApp("cmd.thing.delete", "str_map", json{{"address", "settle"}});
    const bool seen = recorder_->WaitFor(
        [&](const std::vector<sim::Recorded>& all) {
          for (const auto& j : Select(all, kAdapterEvt, "evt.thing.exclusion_report", uid)) {
            if (j.value("corid", "") == uid) return true;
          }
          return false;
        },
        20s);
    EXPECT_TRUE(seen) << "the adapter did not settle";
    return uid;
  }

  // The stored data file; saves replace it whole, so a torn file is a fault.
  // Before the first save there is none: an empty object then.
  json StoredConfig() const {
    const std::string text = read_file(dir_ / "data/config.json");
    if (text.empty()) return json::object();
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "data/config.json is not whole JSON: '" << text << "'";
      return json::object();
    }
    return j;
  }

  void Login() {
    auto uid = SendApp("cmd.auth.set_tokens", "object",
                       json{{"access_token", kUserToken}, {"token_type", "bearer"}, {"expires_in", 3600},
                            {"refresh_token", "r"}, {"scope", nullptr}});
    auto reply = ReplyTo(uid, "evt.auth.status_report");
    ASSERT_TRUE(reply.has_value()) << "no auth report";
    ASSERT_EQ((*reply)["val"]["status"], "AUTHENTICATED");
  }

  std::unique_ptr<sim::Broker> broker_;
  std::unique_ptr<sim::CloudBridge> bridge_;
  std::unique_ptr<sim::FakeHeaterCloud> cloud_;
  std::unique_ptr<sim::BusRecorder> recorder_;
  std::unique_ptr<sim::Process> adax_;
  std::unique_ptr<test_support::TempDir> temp_;
  std::filesystem::path dir_;
};

}  // namespace e2e
