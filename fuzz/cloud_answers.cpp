// The heater cloud's answers: one input read as the configuration, the state
// and the users answer. Whatever is read must write back.
#include "cloud/model.hpp"
#include "fuzz_support.hpp"

namespace {
template <typename T>
void ReadAndWrite(std::string_view text) {
  auto record = cloud::ReadJson<T>(text);
  if (!record) return;
  (void)cloud::WriteJson(*record);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  ReadAndWrite<cloud::ConfigurationResponse>(input);
  ReadAndWrite<cloud::StateResponse>(input);
  ReadAndWrite<cloud::UsersResponse>(input);
  return 0;
}
