// Bus message: parse, serialise, parse again. A message that parsed and
// serialised must parse again and serialise to the same bytes; the raw
// object value it keeps (as received, JSON or not) is sent on only when it
// is valid JSON. The input also goes to both JSON checks, which must agree.
#include "base/json_reader.hpp"
#include "bus/message.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // The validator that admits kept object bytes says yes exactly where the
  // JSON library's parser does.
  fuzz::Require(base::json::Validate(text).ok() == base::json::Parse(text).ok(),
                "the validator and the parser disagree on a text");
  auto first = bus::NewMessageFromBytes(text);
  if (first.err || !first.msg) return 0;
  auto bytes = first.msg->SerializeToJson();
  // The raw bytes of a received "object" value are sent on as they are: only
  // when they are one complete JSON value. The JSON library's own parser
  // judges, not the validator that lets them out.
  if (first.msg->ValueObj && first.msg->ValueType == "object" &&
      std::holds_alternative<std::monostate>(first.msg->Value) && !base::json::Parse(*first.msg->ValueObj)) {
    fuzz::Require(!bytes, "a kept object value that is not one complete JSON value was sent on");
  }
  if (!bytes) return 0;
  auto second = bus::NewMessageFromBytes(*bytes);
  fuzz::Require(!second.err && second.msg, "a serialised message does not parse again");
  auto again = second.msg->SerializeToJson();
  fuzz::Require(static_cast<bool>(again), "a message read back from its own bytes does not serialise");
  fuzz::Require(*again == *bytes, "a message read back from its own bytes serialises differently");
  return 0;
}
