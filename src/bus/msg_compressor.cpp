#include "bus/msg_compressor.hpp"

// Being completed; until then every operation reports that it is unavailable.
namespace bus {

struct MsgCompressor::State {};
MsgCompressor::MsgCompressor() = default;
MsgCompressor::~MsgCompressor() = default;
Result<std::string> MsgCompressor::CompressBinMsg(std::string_view) { return Error("not available yet"); }
Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view) const { return Error("not available yet"); }
Result<std::string> MsgCompressor::CompressQuibMsg(const QuibMessage&) { return Error("not available yet"); }
Parsed MsgCompressor::DecompressQuibMsg(std::string_view) const { return Parsed{nullptr, Error("not available yet")}; }
std::unique_ptr<MsgCompressor> NewMsgCompressor() { return std::make_unique<MsgCompressor>(); }

}  // namespace bus
