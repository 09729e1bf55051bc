#pragma once
// The adapter's work directory as the hub installs it: the app's defaults
// pointed at the hub's broker, polling as often as the adapter allows, and
// the hub information file beside them.
//
//   dir/defaults/config.json        from the repository's defaults/
//   dir/defaults/app-manifest.json  copied unchanged
//   dir/hub.json                    {"hub_id":"hubsim","environment":"prod"}

#include <filesystem>
#include <string>

#include "bus/error.hpp"

namespace hubsim {

// The shortest poll interval the adapter accepts, in minutes.
inline constexpr char kPollMinutes[] = "5";

// Writes the files into `dir` (created when missing) from the installed
// defaults in `defaults_dir`.
bus::Status WriteWorkDir(const std::filesystem::path& dir, const std::filesystem::path& defaults_dir,
                         const std::string& broker_uri);

// The hub information file inside a work directory written by WriteWorkDir.
inline std::filesystem::path HubInfoPath(const std::filesystem::path& dir) { return dir / "hub.json"; }

}  // namespace hubsim
