/*
 * Fills a working directory with a configuration built from the defaults and the caller's
 * settings, an unchanged copy of the app manifest, and a small JSON file carrying the hub ID. The
 * steps run in that order and the first failure is returned at once, leaving whatever was written
 * before it in place.
 */
#include "sim/work_dir.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json_writer.hpp"

namespace sim {

namespace {

namespace fs = std::filesystem;

base::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("cannot read {}", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Status write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after the close because buffered text may reach the disk only then, so a full disk can
  // first show up here.
  if (!out) return base::Error::Format("cannot write {}", path.string());
  return {};
}

}  // namespace

base::Status WriteWorkDir(const fs::path& dir, const fs::path& defaults_dir, const nlohmann::json& settings,
                         const std::string& hub_id) {
  std::error_code ec;
  fs::create_directories(dir / "defaults", ec);
  if (ec) return base::Error::Format("cannot create {}: {}", (dir / "defaults").string(), ec.message());

  auto config_text = read_file(defaults_dir / "config.json");
  if (!config_text.ok()) return config_text.error();
  // The ordered type keeps the keys in the order of the defaults file; new settings go to the end.
  nlohmann::ordered_json config;
  try {
    config = nlohmann::ordered_json::parse(*config_text);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Format("{} is not JSON: {}", (defaults_dir / "config.json").string(), e.what());
  }
  if (!config.is_object()) return base::Error::Format("{} is not a JSON object", (defaults_dir / "config.json").string());
  // Replaces whole top-level values without merging: {"a":{"x":1}} over {"a":{"x":0,"y":2}} leaves
  // {"a":{"x":1}}.
  for (const auto& [key, value] : settings.items()) config[key] = value;
  auto written = base::json::Write(config, base::json::Style::kIndented);
  if (!written.ok()) return written.error();
  if (auto st = write_file(dir / "defaults/config.json", *written); !st.ok()) return st;

  auto manifest = read_file(defaults_dir / "app-manifest.json");
  if (!manifest.ok()) return manifest.error();
  if (auto st = write_file(dir / "defaults/app-manifest.json", *manifest); !st.ok()) return st;

  nlohmann::ordered_json info;
  info["hub_id"] = hub_id;
  info["environment"] = "prod";
  auto info_text = base::json::Write(info);
  if (!info_text.ok()) return info_text.error();
  return write_file(HubInfoPath(dir), *info_text);
}

}  // namespace sim
