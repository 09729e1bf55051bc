// The real adax executable and what the hub's file system and its other
// processes do to it over months: a FIFO or a device where a file belongs, a
// data file it cannot read, a second adapter started on the same work
// directory, stray signals, and the modes of what it creates.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <ostream>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void MakeFifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0660), 0) << p;
}

class HostFixture : public Hub {
 protected:
  fs::path Data() const { return dir_ / "data/config.json"; }
  fs::path Backup() const { return dir_ / "data/config.json.bak"; }

  std::map<std::string, std::string> AdapterEnv() const {
    return {{"ADAX_HUB_INFO_PATH", (dir_ / "hub.json").string()},
            {"ADAX_PARTNER_API_URL", cloud_->Url()},
            {"ADAX_HEATER_API_URL", cloud_->Url()},
            {"ADAX_INTERNET_CHECK_HOST", "localhost"}};
  }

  // SIGTERM, then the exit status, waited for with a generous bound; the
  // measured time is printed.
  std::optional<int> Terminate(const std::string& label) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(adax_->Pid(), SIGTERM), 0);
    std::optional<int> status = adax_->Wait(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("[ figure   ] %s: SIGTERM to exit %lld ms\n", label.c_str(), static_cast<long long>(took.count()));
    return status;
  }

  // Until the heater configuration and the first poll's state are both in
  // the data file: then no save is under way until the next tick, minutes
  // away, and the next save is the one a test makes.
  bool WaitUntilFetchedIsStored() {
    return test_support::eventually([&] {
      const json stored = json::parse(read_file(Data()), nullptr, false);
      return stored.is_object() && stored.contains("configuration") && stored.contains("state") &&
             !stored["configuration"]["users"].is_null() && !stored["state"]["users"].is_null();
    });
  }

  // A state request answered exactly once: a second request made after it is
  // answered too (the marker), and by then any second answer to the first
  // would have come before it.
  void ExpectStateAnsweredOnce() {
    const std::string uid = SendApp("cmd.app.get_state", "null", nullptr);
    ASSERT_TRUE(ReplyTo(uid, "evt.app.state_report").has_value());
    const std::string marker = SendApp("cmd.app.get_state", "null", nullptr);
    ASSERT_TRUE(ReplyTo(marker, "evt.app.state_report").has_value());
    std::size_t answers = 0;
    for (const auto& j : Received(kReplyTopic, "evt.app.state_report")) answers += j.value("corid", "") == uid;
    EXPECT_EQ(answers, 1u);
  }
};

// --- A FIFO where a file belongs ---------------------------------------------------

enum class FifoAt { kDataFile, kBackupOfATornDataFile, kDataFileWhileRunning, kHubInformation };

struct FifoCase {
  const char* name;
  FifoAt where;
};
void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class RobustnessFifo : public HostFixture, public ::testing::WithParamInterface<FifoCase> {};

// Nothing the adapter opens can block it: the FIFO counts as an unreadable
// file, the adapter starts from what it can read (or, for the hub
// information, ends with its fatal line), keeps answering and saving, and
// SIGTERM ends it at once.
TEST_P(RobustnessFifo, NeitherHangsNorHoldsUpTheStop) {
  const FifoCase& c = GetParam();
  switch (c.where) {
    case FifoAt::kDataFile:
      write_file(Backup(), json{{"user", kUser}}.dump());
      MakeFifo(Data());
      StartAdapter();
      ASSERT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
      EXPECT_TRUE(WaitForLog("open " + Data().string() + ": not a regular file but a FIFO"));
      break;
    case FifoAt::kBackupOfATornDataFile:
      write_file(Data(), "{\"user\": 10");
      MakeFifo(Backup());
      StartAdapter();
      ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
      EXPECT_TRUE(WaitForLog("open " + Backup().string() + ": not a regular file but a FIFO"));
      break;
    case FifoAt::kDataFileWhileRunning: {
      StoreUser(kUser);
      StartAdapter();
      ASSERT_TRUE(WaitUntilFetchedIsStored());
      MakeFifo(Data());
      // Saves: the backup is kept, the FIFO replaced by the data file.
      auto uid = SendApp("cmd.config.extended_set", "object", json{{"poll_time_min", "7"}});
      ASSERT_TRUE(ReplyTo(uid, "evt.app.config_report").has_value());
      EXPECT_TRUE(WaitForLog("cannot be read; the backup is kept as it is"));
      ASSERT_TRUE(fs::is_regular_file(Data()));
      EXPECT_EQ(StoredConfig()["poll_time_min"], "7");
      break;
    }
    case FifoAt::kHubInformation: {
      MakeFifo(dir_ / "hub.json");
      StartAdapter();
      const std::optional<int> status = adax_->Wait(20s);
      ASSERT_TRUE(status.has_value()) << "hangs on the hub information";
      EXPECT_EQ(*status, 1);
      EXPECT_TRUE(WaitForLog("<main> could not load hub info"));
      EXPECT_TRUE(WaitForLog("not a regular file but a FIFO"));
      return;
    }
  }
  ExpectStateAnsweredOnce();
  const std::optional<int> status = Terminate(c.name);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, RobustnessFifo,
                         ::testing::Values(FifoCase{"DataFile", FifoAt::kDataFile},
                                           FifoCase{"BackupOfATornDataFile", FifoAt::kBackupOfATornDataFile},
                                           FifoCase{"DataFileWhileRunning", FifoAt::kDataFileWhileRunning},
                                           FifoCase{"HubInformation", FifoAt::kHubInformation}),
                         [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

// --- A data file the adapter cannot read -------------------------------------------

class DurabilityHost : public HostFixture {};

// The data file cannot be read (a link to a device, and a FIFO that takes
// its place while the adapter runs); the backup holds the user. A logout is
// saved all the same and lasts: the next start finds no user.
TEST_F(DurabilityHost, ALogoutLastsWhenTheDataFileCannotBeRead) {
  for (const char* kind : {"device at the start", "FIFO before the logout"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir_ / "data");
    write_file(Backup(), json{{"user", kUser}}.dump());
    const bool device = std::string(kind).starts_with("device");
    if (device) {
      fs::create_symlink("/dev/zero", Data());
    } else {
      StoreUser(kUser);
    }
    StartAdapter();
    ASSERT_TRUE(WaitForLog("<main> the adapter can be automatically configured"));
    if (!device) {
      ASSERT_TRUE(WaitUntilFetchedIsStored());
      MakeFifo(Data());
    }
    auto uid = SendApp("cmd.auth.logout", "null", nullptr);
    ASSERT_TRUE(ReplyTo(uid, "evt.pd7.response").has_value());
    const std::optional<int> status = Terminate(std::string("logout, ") + kind);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(adax_->Stderr().find("failed to make a configuration backup"), std::string::npos);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(Data())));
    EXPECT_EQ(StoredConfig()["user"], -1);

    StartAdapter();
    EXPECT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
    EXPECT_EQ(adax_->Stderr().find("the adapter can be automatically configured"), std::string::npos);
    ASSERT_EQ(Terminate(std::string("restart, ") + kind), std::optional<int>(0));
    recorder_->Clear();
  }
}

// --- The process around it -----------------------------------------------------------

class RobustnessHost : public HostFixture {};

// A second adapter on the same work directory ends with status 1 and a fatal
// line naming the directory and the first adapter's process, without
// connecting or writing; the first goes on answering, each request once. So
// too when the first could not note its process ID.
TEST_F(RobustnessHost, ASecondAdapterOnTheWorkDirectoryLeavesTheFirstServing) {
  StoreUser(kUser);
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  ExpectStateAnsweredOnce();
  // The first poll's save is over: whatever changes the file from here on is
  // the second adapter's doing.
  ASSERT_TRUE(WaitUntilFetchedIsStored());
  const std::string stored = read_file(Data());

  sim::Process second({ADAX_BINARY, "-c", dir_.string()}, AdapterEnv(), dir_ / "out2");
  const std::optional<int> status = second.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the second adapter still runs";
  EXPECT_EQ(*status, 1);
  const std::string err = second.Stderr();
  EXPECT_NE(err.find("<main> another adax already runs on the work directory " + dir_.string() + " (process " +
                     std::to_string(adax_->Pid()) + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("FATA"), std::string::npos) << err;
  EXPECT_EQ(err.find("<main> using the ["), std::string::npos) << err;
  EXPECT_EQ(read_file(Data()), stored);

  recorder_->Clear();
  ExpectStateAnsweredOnce();
  EXPECT_TRUE(adax_->Running());
  ASSERT_EQ(Terminate("second adapter"), std::optional<int>(0));

  // Something in the way of the process ID's note (here a FIFO; in the field
  // a note left by a run as root) is only a warning: the first adapter holds
  // the lock all the same, and the second is turned away without a name.
  MakeFifo(dir_ / "data/adax.lock");
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> initialising adapter state"));
  EXPECT_NE(adax_->Stderr().find("<main> cannot note the process ID in " + (dir_ / "data/adax.lock").string()),
            std::string::npos);
  sim::Process third({ADAX_BINARY, "-c", dir_.string()}, AdapterEnv(), dir_ / "out3");
  const std::optional<int> third_status = third.Wait(20s);
  ASSERT_TRUE(third_status.has_value()) << "the second adapter still runs";
  EXPECT_EQ(*third_status, 1);
  EXPECT_NE(third.Stderr().find("<main> another adax already runs on the work directory " + dir_.string() +
                                " (process unknown)"),
            std::string::npos)
      << third.Stderr();
  EXPECT_TRUE(adax_->Running());
}

// SIGHUP, SIGUSR1 and SIGUSR2 are logged and ignored, SIGPIPE is ignored: the
// adapter still runs and answers after each.
TEST_F(RobustnessHost, StraySignalsAreLoggedAndIgnored) {
  StartAdapter();
  ASSERT_TRUE(WaitForLog("<main> the adapter needs to be configured"));
  const struct {
    int signo;
    const char* logged;  // nullptr: ignored without a word
  } cases[] = {{SIGHUP, "<main> SIGHUP received, ignored"},
               {SIGUSR1, "<main> SIGUSR1 received, ignored"},
               {SIGUSR2, "<main> SIGUSR2 received, ignored"},
               {SIGPIPE, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signo);
    ASSERT_EQ(::kill(adax_->Pid(), c.signo), 0);
    if (c.logged != nullptr) {
      EXPECT_TRUE(WaitForLog(c.logged));
    }
    ExpectStateAnsweredOnce();
    ASSERT_TRUE(adax_->Running());
  }
  EXPECT_EQ(Occurrences(adax_->Stderr(), "received, ignored"), 3u);
}

// What the adapter creates is for its owner and group only: a fresh log file
// 0640 in a directory 0750, the data directory 0770, whatever the umask lets
// through. A data directory that others can read or write is named, with its
// mode, at the next start.
TEST_F(RobustnessHost, WhatItCreatesIsForOwnerAndGroupOnly) {
  const fs::path log = dir_ / "log" / "adax.log";
  auto written = sim::WriteWorkDir(dir_, fs::path(ADAX_SOURCE_DIR) / "defaults",
                                   {{"mqtt_server_uri", broker_->Uri()}, {"log_level", "debug"},
                                    {"log_file", log.string()}},
                                   "h1");
  ASSERT_TRUE(written.ok()) << written.error().text();
  auto logged = [&](const std::string& text) {
    return test_support::eventually([&] { return read_file(log).find(text) != std::string::npos; });
  };

  const mode_t old_umask = ::umask(0);  // the adapter inherits it
  StartAdapter();
  ::umask(old_umask);
  ASSERT_TRUE(logged("<main> the adapter needs to be configured"));
  EXPECT_EQ(Mode(log.parent_path()), 0750u);
  EXPECT_EQ(Mode(log), 0640u);
  EXPECT_EQ(Mode(dir_ / "data"), 0770u);
  EXPECT_EQ(read_file(log).find("has mode"), std::string::npos);
  ASSERT_EQ(Terminate("modes"), std::optional<int>(0));

  fs::permissions(dir_ / "data", fs::perms(0777));
  StartAdapter();
  EXPECT_TRUE(logged("<main> the data directory " + (dir_ / "data").string() + " has mode 0777"));
  ASSERT_EQ(Terminate("open data directory"), std::optional<int>(0));
}

}  // namespace
}  // namespace e2e
