#pragma once
// The broker URI as the configuration gives it ("tcp://localhost:1883",
// "tcp://user:secret@hub.local:1883"): whether the transport can use it, and
// its text fit for a log line (without the password).

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bus {

// The schemes the MQTT transport connects with, the one list every check
// and message uses: MQTT over plain TCP (the broker is the hub's own; there
// is no TLS).
inline constexpr std::array<std::string_view, 2> kBrokerSchemes = {"tcp", "mqtt"};

// The schemes as a message lists them: "tcp://, mqtt://".
std::string BrokerSchemesText();

// No error when `uri` is one of kBrokerSchemes followed by "://" and a host.
// Otherwise an error naming the URI (without its password) and the schemes
// accepted, e.g. `broker URI "http://hub:1883" has an unknown scheme "http";
// the schemes accepted are tcp://, ...`.
base::Status CheckBrokerURI(std::string_view uri);

// `uri` with the password of its user information replaced by "***"
// ("tcp://adax:***@hub:1883"); a URI without one is returned as it is.
std::string RedactedURI(std::string_view uri);

}  // namespace bus
