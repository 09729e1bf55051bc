// The hub information file.
#include <string>

#include "framework/hub_info.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // hub::LoadInfo takes a path, so the bytes go through one file that each input overwrites.
  const std::string path = fuzz::WorkDir() + "/hub.json";
  fuzz::WriteFile(path, fuzz::AsText(data, size));
  (void)hub::LoadInfo(path);
  return 0;
}
