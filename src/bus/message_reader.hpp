#pragma once
// Reading a bus payload into a QuibMessage. The payload is scanned at the top
// level for the keys of a message (message_scanner.hpp), not validated as a
// whole; "val" is decoded by the reader of the value kind that "val_t" names,
// one small function per kind found in a table. A payload nested deeper than
// json::kMaxDepth levels is refused: no message is returned. An "object"
// value is kept as the bytes it came with, JSON or not: the command that
// reads it judges it, and the writer refuses to send on what is not JSON.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace bus {

struct QuibMessage;

// Outcome of parsing a payload: a message, an error, or both (a message is
// returned with an error when "val_t" is missing, "val" does not fit its
// kind, or the last member of a map does not parse; no message is returned
// when walking a map, an array or "props" fails, or the payload is refused).
struct Parsed {
  std::shared_ptr<QuibMessage> msg{};
  std::optional<base::Error> err{};
};

// Parses a payload by scanning the top level of its JSON object for the keys
// of a message. Never throws; a payload that is not JSON gives an empty
// message and an error.
Parsed NewMessageFromBytes(std::string_view bytes);

}  // namespace bus
