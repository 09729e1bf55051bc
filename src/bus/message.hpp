#pragma once
// The bus message: its record and value kinds, the constructor every sender
// uses, the typed accessors, and the envelope in which the transport hands a
// received message to a consumer. Parsing a payload is in message_reader.hpp
// (included here, since every user of the message needs it), writing one in
// message_writer.hpp, and finding the keys of a payload in
// message_scanner.hpp.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/address.hpp"
#include "base/bounded_queue.hpp"
#include "base/error.hpp"
#include "bus/message_reader.hpp"

namespace bus {

using Props = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;
using StrArray = std::vector<std::string>;
using IntArray = std::vector<std::int64_t>;
using FloatArray = std::vector<double>;
using BoolArray = std::vector<bool>;

// A record sent as the value of an "object" message, held as its JSON
// object (keys in the record's declared order). Build it with AsObject.
struct ObjectValue {
  nlohmann::ordered_json json;
  bool operator==(const ObjectValue&) const = default;
};

template <typename T>
ObjectValue AsObject(const T& record) {
  nlohmann::ordered_json j = record;
  return ObjectValue{std::move(j)};
}

// The value of a message. "string" and "bin" hold text; "int" a signed 64-bit
// integer; "float" a double after parsing, and either a double or a float
// (written at single precision) when sending; "bool", the maps and arrays
// their own types; "object" a record when sending (a received "object"
// keeps its raw bytes in ValueObj instead); monostate is "no value" (null).
using MsgValue = std::variant<std::monostate, std::string, std::int64_t, double, float, bool, StrMap,
                              IntMap, FloatMap, BoolMap, StrArray, IntArray, FloatArray, BoolArray,
                              ObjectValue>;

// The value in its default text form, as error texts show it: 21.5, true,
// map[a:b c:d], [1 2 3], <nil> for no value, the JSON text of a record.
std::string ValueText(const MsgValue& value);

struct QuibMessage {
  std::string Type{};                       // "type"
  std::string Service{};                    // "serv"
  std::string ValueType{};                  // "val_t"
  MsgValue Value{};                         // "val"; null when empty
  std::optional<std::string> ValueObj{};    // raw "val" of a received "object"; never written itself
  std::optional<bus::Tags> Tags{};          // "tags"; null when absent
  std::optional<bus::Props> Properties{};   // "props"; null when absent
  std::string Version{};                    // "ver"
  std::string CorrelationID{};              // "corid"
  std::string ResponseToTopic{};            // "resp_to"; left out when empty
  std::string Source{};                     // "src"; left out when empty
  std::string CreationTime{};               // "ctime"
  std::string UID{};                        // "uid"
  std::string Topic{};                      // "topic"; left out when empty

  // The compact JSON text (WriteMessage). Fails on a value the JSON writer
  // cannot represent (NaN, infinity). A received "object" message (ValueType
  // "object", no Value, ValueObj present) is written with the bytes of
  // ValueObj as "val", unchanged; it fails when CheckObjectBytes refuses
  // those bytes, so that no broken JSON is ever sent.
  base::Result<std::string> SerializeToJson() const;

  // The text value, or "wrong value type. expected string, got <value>".
  base::Result<std::string> GetStringValue() const;
  // The text-to-text map held by the message (not a copy; valid while the
  // message lives), or "wrong value type. expected map[string]string, got <value>".
  base::Result<const StrMap*> GetStrMapValue() const;

  bool operator==(const QuibMessage&) const = default;
};

// A new message with version "1", the current local creation time, a fresh
// v4 UUID and, when a request is given, the request's UID as correlation id.
// Nothing else is taken from the request.
QuibMessage NewMessage(std::string type, std::string service, std::string valueType, MsgValue value,
                       std::optional<bus::Props> props = std::nullopt,
                       std::optional<bus::Tags> tags = std::nullopt,
                       const QuibMessage* request = nullptr);

// Whether `raw`, kept as the value of a received "object" message, may be
// sent on as it is: one complete JSON value (every byte read; a NUL or anything after
// the value refused), nested at most json::kMaxDepth - 1 levels, so that the
// message around it stays within json::kMaxDepth.
base::Status CheckObjectBytes(std::string_view raw);

// The creation time stamp: local date and time with up to three fraction
// digits (trailing zeros and a bare point dropped) and the zone as Z or
// +hh:mm / -hh:mm, e.g. 2024-03-05T14:07:09.12+01:00.
std::string FormatCreationTime(std::chrono::system_clock::time_point t);

// A new random (version 4) UUID, 36 lower-case characters.
std::string NewUuid();

// The envelope the transport puts on a consumer's channel.
struct Message {
  std::string Topic{};                            // arrival topic, global prefix removed
  Address Addr{};                               // the parsed topic
  std::shared_ptr<const QuibMessage> Payload{}; // decoded message, shared by every channel; may be null
  std::string RawPayload{};                       // raw bytes; only for payload types other than j1 and j1c1
};

// A consumer's queue of envelopes; the consumer chooses the capacity and
// registers the queue with the transport.
using MessageCh = base::BoundedQueue<std::shared_ptr<Message>>;

}  // namespace bus
