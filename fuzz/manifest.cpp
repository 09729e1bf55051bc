// The app manifest file, loaded from a work directory's defaults as the
// adapter loads it.
#include <filesystem>
#include <string>

#include "base/json_writer.hpp"
#include "framework/manifest.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = fuzz::WorkDir();
  std::filesystem::create_directories(dir + "/defaults");
  fuzz::WriteFile(dir + "/defaults/app-manifest.json", fuzz::AsText(data, size));
  auto loaded = manifest::NewLoader(dir).Load();
  if (loaded) {
    nlohmann::ordered_json j;
    to_json(j, *loaded);
    (void)base::json::Write(j, base::json::Style::kCompact);
  }
  return 0;
}
