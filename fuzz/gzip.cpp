// Compressed payloads: decompression with a small size cap (1 MiB here), as
// raw bytes and as a compressed bus message. Output past the cap is an error,
// never a larger buffer.
#include "bus/msg_compressor.hpp"
#include "fuzz_support.hpp"

namespace {
constexpr std::size_t kCap = 1u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bus::MsgCompressor compressor(kCap);
  const std::string_view input = fuzz::AsText(data, size);
  auto raw = compressor.DecompressBinMsg(input);
  if (raw) fuzz::Require(raw->size() <= kCap, "decompressed output beyond the cap");
  (void)compressor.DecompressQuibMsg(input);
  return 0;
}
