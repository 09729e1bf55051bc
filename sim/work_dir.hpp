#pragma once
// The adapter's work directory as the hub installs it, for the tests, the
// benchmarks and the demo:
//
//   dir/defaults/config.json        the repository's defaults with `settings` laid over them
//   dir/defaults/app-manifest.json  copied unchanged
//   dir/hub.json                    {"hub_id":<hub_id>,"environment":"prod"}
//
//   sim::WriteWorkDir(dir, defaults, {{"mqtt_server_uri", broker.Uri()}}, "h1");

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace sim {

// Writes the files into `dir` (created when missing) from the installed
// defaults in `defaults_dir`; each member of `settings` replaces or adds that
// key of config.json.
base::Status WriteWorkDir(const std::filesystem::path& dir, const std::filesystem::path& defaults_dir,
                         const nlohmann::json& settings, const std::string& hub_id);

// The hub information file inside a work directory written by WriteWorkDir.
inline std::filesystem::path HubInfoPath(const std::filesystem::path& dir) { return dir / "hub.json"; }

}  // namespace sim
