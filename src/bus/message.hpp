#pragma once
// The bus message (its record, JSON form, constructor and parser) and the
// envelope in which the transport hands a received message to a consumer.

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
#include "bus/bounded_queue.hpp"
#include "bus/error.hpp"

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

  // The compact JSON text. Fails on a value the JSON writer cannot represent
  // (NaN, infinity). A received "object" message (ValueType "object", no
  // Value, ValueObj present) is written with the bytes of ValueObj as "val",
  // unchanged; it fails when those bytes are not one complete JSON value,
  // so that no broken JSON is ever sent.
  Result<std::string> SerializeToJson() const;

  // The text value, or "wrong value type. expected string, got <value>".
  Result<std::string> GetStringValue() const;
  // The text-to-text map held by the message (not a copy; valid while the
  // message lives), or "wrong value type. expected map[string]string, got <value>".
  Result<const StrMap*> GetStrMapValue() const;

  bool operator==(const QuibMessage&) const = default;
};

// A new message with version "1", the current local creation time, a fresh
// v4 UUID and, when a request is given, the request's UID as correlation id.
// Nothing else is taken from the request.
QuibMessage NewMessage(std::string type, std::string service, std::string valueType, MsgValue value,
                       std::optional<bus::Props> props = std::nullopt,
                       std::optional<bus::Tags> tags = std::nullopt,
                       const QuibMessage* request = nullptr);

// Outcome of parsing a payload: a message, an error, or both (a message is
// returned with an error when "val_t" is missing, "val" does not fit its
// kind, or the last member of a map does not parse; no message is returned
// only when walking a map, an array or "props" fails).
struct Parsed {
  std::shared_ptr<QuibMessage> msg{};
  std::optional<Error> err{};
};

// Parses a payload by scanning the top level of its JSON object for the keys
// of a message. Never throws; a payload that is not JSON gives an empty
// message and an error.
Parsed NewMessageFromBytes(std::string_view bytes);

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
using MessageCh = BoundedQueue<std::shared_ptr<Message>>;

}  // namespace bus
