#pragma once
// A bus topic in parsed form. Every level of a topic is a key and a value
// ("pt:j1", "mt:evt", "rt:dev", ...); deployments may put a global prefix in
// front of the bus topic as its first level(s).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bus {

// Payload types of a topic's "pt" level.
inline constexpr std::string_view kPayloadJson = "j1";            // plain JSON
inline constexpr std::string_view kPayloadCompressedJson = "j1c1";  // gzip-compressed JSON

// Fields default to empty, so a record can be written with designated
// initialisers naming only the levels it has.
struct Address {
  std::string GlobalPrefix{};     // first level(s), no key
  std::string PayloadType{};      // "pt"
  std::string MsgType{};          // "mt": "cmd", "evt", "rsp"
  std::string ResourceType{};     // "rt": "ad", "app", "cloud", "dev", "discovery"
  std::string ResourceName{};     // "rn"
  std::string ResourceAddress{};  // "ad" while no service name is known
  std::string ServiceName{};      // "sv" (device topics)
  std::string ServiceAddress{};   // "ad" once a service name is known (device topics)

  // The topic text. Writes "j1" into an empty PayloadType of this record.
  // A field that is exactly "+" or "#" is written as that bare level. A
  // resource type other than ad, app, cloud, dev and discovery gives an empty
  // topic (still preceded by "<GlobalPrefix>/" when a prefix is set).
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Parses a topic. Fails with "Incorrectly formatted address" when a level
// after the first has no colon or any level has more than one.
base::Result<Address> NewAddressFromString(std::string_view topic);

struct DetachedTopic {
  std::string prefix;  // the levels before the first one containing "pt:"
  std::string topic;   // that level and all after it
};

// Splits a topic into its global prefix and the bus topic; both are empty
// when no level contains "pt:".
DetachedTopic DetachGlobalPrefixFromTopic(std::string_view topic);

// True when the route (a subscription pattern with MQTT wildcards "+" and
// "#") covers the topic.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace bus
