// The login's token record, as the raw value of "cmd.auth.set_tokens".
#include "adapter/auth_records.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tokens = adapter::ReadTokenResponse(fuzz::AsText(data, size));
  if (tokens) (void)adapter::HasControlCharacters(base::TrimWhiteSpace(tokens->AccessToken));
  return 0;
}
