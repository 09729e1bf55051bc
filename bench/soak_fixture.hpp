#pragma once
// What the soaks of bench/ share: the adapter's process figures from /proc,
// a home of one heater per room, every value of it changed, and a work
// directory whose stored configuration names the user, so that the adapter
// starts logged in.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/fake_heater_cloud.hpp"
#include "sim/process.hpp"
#include "sim/work_dir.hpp"

namespace soak {

// The process figures of /proc.
struct Figures {
  long rss_kb = 0, hwm_kb = 0, threads = 0, fds = 0;
};

inline Figures FiguresOf(pid_t pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> f.rss_kb;
    else if (key == "VmHWM:") status >> f.hwm_kb;
    else if (key == "Threads:") status >> f.threads;
    std::string rest;
    std::getline(status, rest);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
  }
  return f;
}

// One home of `heaters` rooms with one heater each: room 3000 + i, heater
// 4000 + i.
inline sim::HeaterScenario OneHeaterRooms(int heaters, std::int32_t user, const std::string& home_name) {
  sim::ScenarioHome home{2001, home_name, {}};
  for (int i = 0; i < heaters; ++i) {
    home.rooms.push_back(sim::ScenarioRoom{3000 + i, "Room " + std::to_string(i), 2000, 2100, true,
                                           {{4000 + i, "Heater " + std::to_string(i), "heater", 1000, 1000, true, 0, 0}}});
  }
  return sim::HeaterScenario{{sim::ScenarioUser{user, "active", {home}}}};
}

// Every temperature, target and meter of OneHeaterRooms changed: round after
// round, each differs from the round before.
inline void ChangeEveryValue(sim::FakeHeaterCloud& cloud, int heaters, int round) {
  for (int i = 0; i < heaters; ++i) {
    cloud.SetRoomTemperature(3000 + i, 2000 + (round % 2) * 10 + i % 7);
    cloud.SetRoomTargetTemperature(3000 + i, 2100 + (round % 2) * 50);
    cloud.SetHeaterEnergy(4000 + i, 1000 + round * 10);
  }
}

// The adapter's work directory in `dir`, from the defaults of the source
// tree, for the broker at `uri`, logged in as `user`. Returns an error text,
// empty when it is written.
inline std::string WriteLoggedInWorkDir(const std::filesystem::path& dir, const std::filesystem::path& defaults,
                                        const std::string& uri, std::int32_t user) {
  if (auto st = sim::WriteWorkDir(dir, defaults, {{"mqtt_server_uri", uri}}, "h1"); !st) return st.error().text();
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data/config.json") << nlohmann::json{{"user", user}}.dump();
  return {};
}

// The environment of an adapter started in a work directory of
// WriteLoggedInWorkDir, against the fake heater cloud at `cloud_url`.
inline std::map<std::string, std::string> AdaxEnvironment(const std::filesystem::path& dir,
                                                          const std::string& cloud_url) {
  return {{"ADAX_HUB_INFO_PATH", sim::HubInfoPath(dir).string()},
          {"ADAX_PARTNER_API_URL", cloud_url},
          {"ADAX_HEATER_API_URL", cloud_url},
          {"ADAX_INTERNET_CHECK_HOST", "localhost"}};
}

}  // namespace soak
