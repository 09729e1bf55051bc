// The real adax executable and what it keeps on disk: kills at any moment
// never lose the stored user, a logout is not undone by a poll still waiting
// for the heater cloud, and a heater name that is not UTF-8 does not stop a
// login.

#include <signal.h>
#include <sys/stat.h>

#include <random>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

class Durability : public Hub {
 protected:
  std::filesystem::path Data() const { return dir_ / "data/config.json"; }
  std::filesystem::path Backup() const { return dir_ / "data/config.json.bak"; }

  // The file parsed as it is, with no second try: the process is dead, and
  // whatever it left must be whole.
  json ReadWhole(const std::filesystem::path& p) const {
    json j = json::parse(read_file(p), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << p << " is torn: '" << read_file(p) << "'";
    return j.is_discarded() ? json::object() : j;
  }

  void Kill() {
    ::kill(adax_->Pid(), SIGKILL);
    ASSERT_TRUE(adax_->Wait(10s).has_value());
  }

  void ExpectBothFilesWholeWithTheUser() {
    EXPECT_EQ(ReadWhole(Data()).value("user", 0), kUser);
    if (std::filesystem::exists(Backup())) {
      EXPECT_EQ(ReadWhole(Backup()).value("user", 0), kUser);
    }
  }
};

// Kills the adapter with SIGKILL at random moments while it saves: anywhere in
// its start (the start-up saves the poll interval), while the first poll
// stores the configuration and the state, and while poll interval changes
// arrive over the bus, each of which saves. After every kill both files read
// back whole with the user, and the next start finds the user.
TEST_F(Durability, KillsDuringSavesNeverLoseTheUser) {
  StoreUser(kUser);
  std::mt19937 random(std::random_device{}());
  auto pause = [&](int max_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(random)));
  };
  constexpr int kIterations = 27;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    StartAdapter();
    switch (i % 3) {
      case 0:  // somewhere in the start-up
        pause(1000);
        break;
      case 1:  // while the first poll stores what it fetched
        ASSERT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
        pause(60);
        break;
      default:  // while interval changes are saved
        ASSERT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
        for (int minutes = 5; minutes <= 15; minutes += 2) {
          SendApp("cmd.config.extended_set", "object", json{{"poll_time_min", std::to_string(minutes)}});
        }
        pause(60);
        break;
    }
    Kill();
    ExpectBothFilesWholeWithTheUser();
    if (HasFailure()) return;
  }
  StartAdapter();
  EXPECT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
}

// A data file torn by a writer that wrote in place, a good backup and
// leftovers of killed saves: three starts in a row, each killed right after
// its start-up saves have begun, keep the user, and the adapter then runs
// logged in.
TEST_F(Durability, TornDataFileAndLeftoversSurviveRepeatedKilledStarts) {
  write_file(Data(), "");
  write_file(Backup(), json{{"user", kUser}, {"poll_time_min", "7"}}.dump());
  write_file(dir_ / "data/config.json.tmp", "{\"user\": 99");
  write_file(dir_ / "data/config.json.bak.tmp", "");
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    StartAdapter();
    ASSERT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
    Kill();
    EXPECT_EQ(ReadWhole(Backup()).value("user", 0), kUser);
    if (read_file(Data()).empty()) continue;  // killed before its first save
    EXPECT_EQ(ReadWhole(Data()).value("user", 0), kUser);
  }
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  // The torn data file is replaced by the first save with a change (the
  // poller's first fetch of the configuration), which may come after the
  // line above on a slow machine.
  EXPECT_TRUE(test_support::eventually([&] { return StoredConfig()["user"] == kUser; }))
      << StoredConfig().dump();
}

// The main task's first poll waits for the heater cloud while the hub logs
// the user out. The answer that comes afterwards belongs to the ended login:
// it is dropped, neither reported nor stored.
TEST_F(Durability, ALogoutIsNotUndoneByAPollInFlight) {
  StoreUser(kUser);
  cloud_->HoldEndpoint(sim::HeaterEndpoint::kState);
  StartAdapter();
  ASSERT_TRUE(cloud_->WaitForRequests(sim::HeaterEndpoint::kState, 1, 20s));

  auto uid = SendApp("cmd.auth.logout", "null", nullptr);
  ASSERT_TRUE(ReplyTo(uid, "evt.pd7.response").has_value());
  // Once the logout has passed the cloud lane whole, its reset is done.
  Settle();
  auto state_uid = SendApp("cmd.app.get_state", "null", nullptr);
  auto states = ReplyTo(state_uid, "evt.app.state_report");
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ((*states)["val"]["app"], "NOT_CONFIGURED");

  cloud_->Release(sim::HeaterEndpoint::kState);
  ASSERT_TRUE(WaitForLog("<processor> state dropped"));
  const json stored = StoredConfig();
  EXPECT_EQ(stored["user"], -1);
  EXPECT_TRUE(stored["state"]["users"].is_null()) << stored.dump();
  EXPECT_TRUE(stored["configuration"]["users"].is_null()) << stored.dump();
  EXPECT_TRUE(Received(DeviceTopic("evt", "sensor_temp", "4001"), "evt.sensor.report").empty());
}

// The heater cloud names a heater in Latin-1: the login succeeds and the name
// carries U+FFFD where the byte was.
TEST_F(Durability, AHeaterNameInLatin1DoesNotStopTheLogin) {
  const std::string body =
      R"({"users":[{"id":1001,"status":"ok","homes":[{"id":2001,"name":"Home","rooms":[{"id":3001,)"
      "\"name\":\"Salon\",\"devices\":[{\"id\":4001,\"name\":\"Radiateur caf\xE9\",\"type\":\"heater\","
      R"("powerRating":1000}]}]}]}]})";
  cloud_->SetFault(sim::HeaterEndpoint::kConfiguration, sim::Fault{200, body, "application/json", {}, -1});
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  Login();

  auto inclusions = WaitFor(kAdapterEvt, "evt.thing.inclusion_report");
  ASSERT_EQ(inclusions.size(), 1u);
  EXPECT_EQ(inclusions[0]["val"]["product_name"], "Radiateur caf\xEF\xBF\xBD");
  EXPECT_TRUE(WaitForLog("<client> the heater cloud's answer holds text that is not UTF-8"));
}


struct FileStamp {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<FileStamp> StampOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, st.st_mtim};
}

// Polls and syncs that fetch exactly what is stored write neither the data
// file nor its backup; a value that changed is still stored.
TEST_F(Durability, UnchangedPollsAndSyncsWriteNothing) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(test_support::eventually([&] { return StoredConfig()["state"]["users"].is_array(); }, 20s));
  Settle();
  const auto data = StampOf(Data());
  const auto backup = StampOf(Backup());
  ASSERT_TRUE(data.has_value());

  for (int sync = 0; sync < 3; ++sync) {
    auto uid = SendApp("cmd.system.sync", "null", nullptr);
    ASSERT_TRUE(ReplyTo(uid, "evt.app.config_action_report").has_value());
  }
  Settle();
  EXPECT_EQ(StampOf(Data()), data);
  EXPECT_EQ(StampOf(Backup()), backup);

  ASSERT_TRUE(cloud_->SetRoomTemperature(3001, 1234));
  auto uid = SendApp("cmd.system.sync", "null", nullptr);
  ASSERT_TRUE(ReplyTo(uid, "evt.app.config_action_report").has_value());
  Settle();
  EXPECT_EQ(StoredConfig()["state"]["users"][0]["homes"][0]["rooms"][0]["temperature"], 1234);
  EXPECT_NE(StampOf(Data()), data);
}

}  // namespace
}  // namespace e2e
