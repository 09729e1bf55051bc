#include "adapter/reply_rule.hpp"

#include <optional>
#include <utility>

#include "adapter/network_service.hpp"
#include "base/logger.hpp"

namespace adapter {

bus::Address AdapterEventAddress() {
  bus::Address a;
  a.MsgType = "evt";
  a.ResourceType = "ad";
  a.ResourceName = kAdapterName;
  a.ResourceAddress = "1";
  return a;
}

bus::QuibMessage ObjectReply(std::string type, bus::ObjectValue value, const bus::QuibMessage& request) {
  return bus::NewMessage(std::move(type), kServiceAdax, "object", std::move(value), std::nullopt, std::nullopt,
                         &request);
}

base::Status Reply(bus::Publisher& publisher, const bus::QuibMessage& request, bus::QuibMessage& response,
                  const bus::Address& fallback) {
  if (publisher.RespondToRequest(request, response)) return {};
  bus::Address address = fallback;
  return publisher.Publish(address, response);
}

void ReplyOrLog(bus::Publisher& publisher, const bus::QuibMessage& request, bus::QuibMessage& response,
                std::string_view failure_text) {
  if (auto st = Reply(publisher, request, response, AdapterEventAddress()); !st) {
    base::logging::Error(failure_text, {{"error", st.error()}});
  }
}

}  // namespace adapter
