// The extended settings of "cmd.config.extended_set", then its poll time
// through the minute parser as the router does.
#include "adapter/router_records.hpp"
#include "cloud/minutes.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = adapter::ReadExtendedSetConfig(fuzz::AsText(data, size));
  if (config) (void)cloud::ParseMinutes(config->PollTimeMin);
  return 0;
}
