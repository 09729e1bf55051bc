#pragma once
// What every command of the router shares: the adapter's event topic, the
// form of a reply, and the reply rule. A reply goes to the request's
// "resp_to" topic and, only when that fails (no "resp_to"), to the adapter's
// event topic pt:j1/mt:evt/rt:ad/rn:adax/ad:1, which also carries every
// inclusion and exclusion report.

#include <string>
#include <string_view>

#include "bus/address.hpp"
#include "base/error.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"
#include "cloud/reports.hpp"

namespace adapter {

// The service of the adapter's own commands and replies: its name.
inline constexpr const char* kServiceAdax = cloud::kAdapterName;

// The adapter's event topic: message type "evt", resource "ad" "adax" "1".
bus::Address AdapterEventAddress();

// A reply of the router: type, service "adax", kind "object", the value,
// "corid" the request's "uid".
bus::QuibMessage ObjectReply(std::string type, bus::ObjectValue value, const bus::QuibMessage& request);

// The reply rule: RespondToRequest, and only if that fails, a publish on
// `fallback`. Returns the fallback publish's error.
base::Status Reply(bus::Publisher& publisher, const bus::QuibMessage& request, bus::QuibMessage& response,
                  const bus::Address& fallback);

// The reply rule with the adapter's event topic as fallback; a failed
// fallback is logged at error level as `failure_text` with the field "error".
void ReplyOrLog(bus::Publisher& publisher, const bus::QuibMessage& request, bus::QuibMessage& response,
                std::string_view failure_text);

}  // namespace adapter
