// The number parsers of the bus commands: whole minutes and a target
// temperature in single precision. A minute count that parses prints back
// as the same number.
#include <string>

#include "adapter/router_records.hpp"
#include "cloud/minutes.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  if (auto minutes = cloud::ParseMinutes(input)) {
    auto again = cloud::ParseMinutes(std::to_string(*minutes));
    fuzz::Require(again && *again == *minutes, "a parsed minute count does not read back");
  }
  (void)adapter::ParseSingle(input);
  return 0;
}
