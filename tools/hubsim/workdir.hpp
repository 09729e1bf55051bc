#pragma once
// The work directory hubsim gives the adapter: the installed defaults pointed
// at the hub's broker, polling as often as the adapter allows, and the hub
// information file beside them (see sim/work_dir.hpp).

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "sim/work_dir.hpp"

namespace hubsim {

// The shortest poll interval the adapter accepts, in minutes.
inline constexpr char kPollMinutes[] = "5";

inline base::Status WriteWorkDir(const std::filesystem::path& dir, const std::filesystem::path& defaults_dir,
                                const std::string& broker_uri) {
  return sim::WriteWorkDir(dir, defaults_dir, {{"mqtt_server_uri", broker_uri}, {"poll_time_min", kPollMinutes}},
                           "hubsim");
}

using sim::HubInfoPath;

}  // namespace hubsim
