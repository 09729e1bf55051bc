/*
 * Turns byte strings into gzip and back, with thin wrappers that send the JSON form of a bus
 * message through the same two paths. Compressions share one deflate stream and one output buffer,
 * so they run under the mutex and reset the stream before use. Each decompression builds its own
 * inflate stream on the stack and so needs no lock. Both directions hand zlib its input in pieces
 * of at most kMaxChunk bytes.
 */
#include "bus/msg_compressor.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/logger.hpp"

namespace bus {
namespace {

// zlib counts in uInt; longer inputs are fed in pieces.
constexpr std::size_t kMaxChunk = std::min<std::size_t>(UINT_MAX, std::size_t{1} << 30);

std::string zlib_text(const z_stream& zs, int ret) {
  if (zs.msg != nullptr) return zs.msg;
  switch (ret) {
    case Z_MEM_ERROR: return "out of memory";
    case Z_STREAM_ERROR: return "invalid stream state";
    case Z_BUF_ERROR: return "no progress possible";
    default: return "zlib error " + std::to_string(ret);
  }
}

}  // namespace

struct MsgCompressor::State {
  z_stream zs{};
  bool ready = false;
  std::string buffer;  // output of one compression; emptied after each

  ~State() {
    if (ready) deflateEnd(&zs);
  }
};

MsgCompressor::MsgCompressor(std::size_t max_decompressed)
    : max_decompressed_(max_decompressed), state_(std::make_unique<State>()) {}

MsgCompressor::~MsgCompressor() = default;

std::unique_ptr<MsgCompressor> NewMsgCompressor() { return std::make_unique<MsgCompressor>(); }

base::Result<std::string> MsgCompressor::CompressBinMsg(std::string_view data) {
  std::lock_guard lock(mux_);
  State& st = *state_;
  if (!st.ready) {
    // Window bits 15 + 16: a gzip wrapper with zlib's default header (no
    // name, comment or modification time).
    st.zs = z_stream{};
    int ret = deflateInit2(&st.zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (ret == Z_OK) {
      st.ready = true;
    } else {
      base::logging::Error("Compressor can't be initiated .Err:" + zlib_text(st.zs, ret));
    }
  }
  if (!st.ready) {
    base::Error err("compressor is not initialised");
    base::logging::Error("Compression error :" + err.text());
    return err;
  }
  z_stream& zs = st.zs;
  // A failed earlier call may have left the stream anywhere: start afresh.
  deflateReset(&zs);
  st.buffer.clear();

  // Runs deflate with `flush` until it has consumed its input and, for a
  // flush, written everything out.
  auto pump = [&](int flush) -> std::optional<base::Error> {
    while (true) {
      std::size_t used = st.buffer.size();
      // Offers deflate the spare capacity, or 256 bytes when less is left, so that a full buffer
      // still grows. The resize after the call cuts the string back to the bytes really written.
      std::size_t room = std::max<std::size_t>(st.buffer.capacity() - used, 256);
      room = std::min(room, kMaxChunk);
      st.buffer.resize(used + room);
      zs.next_out = reinterpret_cast<Bytef*>(st.buffer.data() + used);
      zs.avail_out = static_cast<uInt>(room);
      int ret = deflate(&zs, flush);
      st.buffer.resize(used + room - zs.avail_out);
      if (ret == Z_STREAM_END) return std::nullopt;
      // Z_BUF_ERROR is no failure here: a repeated flush reports it when the previous call exactly
      // filled the output and nothing is left to write.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return base::Error(zlib_text(zs, ret));
      if (flush == Z_FINISH) continue;           // until Z_STREAM_END
      // A full output area may leave bytes pending inside zlib, so a flush counts as complete only
      // with room left over and no input waiting.
      if (zs.avail_out != 0 && zs.avail_in == 0) return std::nullopt;
    }
  };

  st.buffer.reserve(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kMaxChunk))) + 32);
  std::size_t offset = 0;
  // Runs once even for empty input: n is 0, offset equals data.size() at once, and the result is
  // still a complete gzip member.
  do {
    std::size_t n = std::min(data.size() - offset, kMaxChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    zs.avail_in = static_cast<uInt>(n);
    offset += n;
    bool last = offset == data.size();
    if (auto err = pump(last ? Z_SYNC_FLUSH : Z_NO_FLUSH)) {
      base::logging::Error("Compression error :" + err->text());
      st.buffer.clear();
      return *err;
    }
  } while (offset < data.size());
  if (auto err = pump(Z_FINISH)) {
    base::logging::Error("Compression error :" + err->text());
    st.buffer.clear();
    return *err;
  }
  zs.next_in = nullptr;
  zs.next_out = nullptr;
  // Copied instead of moved, so that the buffer keeps its capacity for the next compression.
  std::string out(st.buffer);
  st.buffer.clear();
  return out;
}

base::Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view data) const {
  z_stream zs{};
  int ret = inflateInit2(&zs, 15 + 16);  // gzip only
  if (ret != Z_OK) {
    base::Error err(zlib_text(zs, ret));
    base::logging::Error("Decompression error 1 .Err:" + err.text());
    return err;
  }
  // Declared after the successful inflateInit2, so that each later return frees the inflate state.
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  // zlib sets head.done to 1 once a member's header has been read in full; the error branches
  // below use it to tell header faults from content faults.
  gz_header head{};
  inflateGetHeader(&zs, &head);

  std::string out;
  char chunk[16384];
  std::size_t offset = 0;
  auto feed = [&] {
    if (zs.avail_in == 0 && offset < data.size()) {
      std::size_t n = std::min(data.size() - offset, kMaxChunk);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
  };
  // The reader cannot be opened when the first member's header is bad; a
  // bad header of a following member is a fault of the stream's content.
  bool first_member = true;
  auto header_error = [&first_member](const std::string& detail) {
    base::Error err("invalid gzip header: " + detail);
    if (first_member) base::logging::Error("Decompression error 1 .Err:" + err.text());
    return err;
  };

  while (true) {
    feed();
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    ret = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - zs.avail_out;
    // Tested before appending, so out never grows past the limit, which covers all members
    // together. With the default of 16777216 bytes, 1024 full chunks of 16384 pass and one byte
    // more is refused.
    if (out.size() + produced > max_decompressed_) {
      return base::Error::Format("decompressed payload exceeds {} bytes", max_decompressed_);
    }
    out.append(chunk, produced);

    if (ret == Z_STREAM_END) {
      // The next member may begin in a piece not yet fed, so refill before deciding that the input
      // has ended. Bytes left over are read as a further member, so trailing padding fails as an
      // invalid header.
      feed();
      if (zs.avail_in == 0) return out;
      // Another member follows.
      first_member = false;
      // The reset keeps next_in and avail_in, so unread input carries over, but it drops the
      // header registration, which has to be made again afterwards.
      inflateReset(&zs);
      head = gz_header{};
      inflateGetHeader(&zs, &head);
      continue;
    }
    if (ret == Z_NEED_DICT) ret = Z_DATA_ERROR;
    if (ret == Z_DATA_ERROR || ret == Z_STREAM_ERROR || ret == Z_MEM_ERROR) {
      if (head.done != 1) return header_error(zlib_text(zs, ret));
      return base::Error("corrupt gzip stream: " + zlib_text(zs, ret));
    }
    // Z_OK or Z_BUF_ERROR: stuck only when all input is used up.
    if (produced == 0 && zs.avail_in == 0 && offset == data.size()) {
      // Empty input ends here too: nothing was fed, so the header is still unread.
      if (head.done != 1) return header_error("unexpected end of data");
      return base::Error("truncated gzip stream");
    }
  }
}

// Serialising happens before CompressBinMsg takes the lock, so it does not hold up other
// compressions.
base::Result<std::string> MsgCompressor::CompressQuibMsg(const QuibMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return json.error();
  return CompressBinMsg(*json);
}

Parsed MsgCompressor::DecompressQuibMsg(std::string_view data) const {
  auto bytes = DecompressBinMsg(data);
  if (!bytes) return Parsed{nullptr, bytes.error()};
  return NewMessageFromBytes(*bytes);
}

}  // namespace bus
