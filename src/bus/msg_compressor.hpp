#pragma once
// Gzip compression of bus payloads of payload type "j1c1": one gzip member
// (no file name, comment or modification time) at best compression, with a
// sync flush before the final block.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bus/message.hpp"

namespace bus {

class MsgCompressor {
 public:
  // The deflate state (about 256 KiB of zlib's tables) is set up by the
  // first compression and reused by every later one: a transport that never
  // compresses (the adapter publishes plain JSON) never pays for it. A failed
  // set-up is logged ("Compressor can't be initiated .Err:"), that
  // compression fails, and the next one tries again.
  //
  // A decompressed payload larger than `max_decompressed` bytes is refused:
  // compressed payloads come from any peer on the bus, and a few kilobytes
  // of gzip can expand to more memory than the hub has.
  static constexpr std::size_t kDefaultMaxDecompressed = 16u * 1024u * 1024u;
  explicit MsgCompressor(std::size_t max_decompressed = kDefaultMaxDecompressed);
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // One gzip member holding `data`. The result belongs to the caller.
  // Compressions through one compressor are serialised.
  base::Result<std::string> CompressBinMsg(std::string_view data);

  // The content of a gzip stream. Fails on a bad header (logged as
  // "Decompression error 1 .Err:"), a checksum or length mismatch, corrupt
  // deflate data, a truncated stream or content beyond the size limit.
  // Concatenated members are read one after another. Takes no lock and
  // shares no state with other calls.
  base::Result<std::string> DecompressBinMsg(std::string_view data) const;

  // SerializeToJson of the message, compressed.
  base::Result<std::string> CompressQuibMsg(const QuibMessage& msg);

  // Decompresses, then parses the content with NewMessageFromBytes; a failed
  // decompression gives no message and its error.
  Parsed DecompressQuibMsg(std::string_view data) const;

 private:
  struct State;
  const std::size_t max_decompressed_;
  std::mutex mux_;                 // held for the whole of one compression
  std::unique_ptr<State> state_;   // guarded by mux_
};

std::unique_ptr<MsgCompressor> NewMsgCompressor();

}  // namespace bus
