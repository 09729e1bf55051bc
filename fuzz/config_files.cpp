// The configuration files through the storage layer, as the adapter loads
// them. The first byte chooses where the rest goes: the data file, the
// defaults file, or the backup behind an unreadable data file; the other
// files hold a small valid configuration or are absent.
#include <filesystem>
#include <string>

#include "adapter/config_service.hpp"
#include "fuzz_support.hpp"

namespace {
constexpr std::string_view kValid = R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","poll_time_min":"5"})";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content = fuzz::AsText(data + 1, size - 1);
  const std::string dir = fuzz::WorkDir();
  const std::string data_dir = dir + "/data";
  const std::string defaults_dir = dir + "/defaults";
  std::filesystem::remove_all(data_dir);
  std::filesystem::remove_all(defaults_dir);
  std::filesystem::create_directories(data_dir);
  std::filesystem::create_directories(defaults_dir);
  const std::string data_file = data_dir + "/config.json";
  const std::string backup_file = data_file + ".bak";
  const std::string defaults_file = defaults_dir + "/config.json";

  switch (data[0] % 3) {
    case 0:  // data file over valid defaults
      fuzz::WriteFile(defaults_file, kValid);
      fuzz::WriteFile(data_file, content);
      break;
    case 1:  // defaults alone
      fuzz::WriteFile(defaults_file, content);
      break;
    default:  // an unreadable data file, the backup read instead
      fuzz::WriteFile(defaults_file, kValid);
      fuzz::WriteFile(data_file, "{");
      fuzz::WriteFile(backup_file, content);
      break;
  }
  auto service = adapter::NewConfigService(dir);
  if (service) {
    (void)(*service)->GetAdaxConfiguration();
    (void)(*service)->GetAdaxState();
  }
  return 0;
}
