#pragma once
// Writing a QuibMessage as the compact JSON text peers expect: keys in the
// record's declared order, "resp_to", "src" and "topic" left out when empty,
// absent value, tags and props written as null, and the values by the rules
// of the JSON writer (json_writer.hpp). A received "object" value is written
// as the bytes it arrived with.

#include <string>

#include "base/error.hpp"

namespace bus {

struct QuibMessage;

// The JSON text of `msg` (QuibMessage::SerializeToJson). Fails on a value
// the JSON writer cannot represent (NaN, infinity), and on kept "object"
// bytes that are not one complete JSON value fit to be sent.
base::Result<std::string> WriteMessage(const QuibMessage& msg);

}  // namespace bus
