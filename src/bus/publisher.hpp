#pragma once
// What a component that only sends on the bus needs of the transport:
// publishing a message to an address or to a topic given as text, and
// answering a request on its "resp_to". The MQTT transport implements it;
// the processor, the reply rule and the command handlers take it, so that
// they can be given something else that publishes (a recorder in a test).
//
//   bus::Publisher& out = transport;
//   out.Publish(addr, msg);                  // pt:j1/mt:evt/...
//   out.RespondToRequest(request, response);  // to the request's "resp_to"
//
// Every publication goes out at the publisher's own QoS: no caller chooses
// one.

#include <string>

#include "base/error.hpp"
#include "bus/address.hpp"
#include "bus/message.hpp"

namespace bus {

class Publisher {
 public:
  virtual ~Publisher() = default;

  // Publishes to the address's topic. An empty payload type of `addr` becomes
  // "j1"; an empty source of `msg` becomes the publisher's default source.
  // Does not wait for the broker.
  virtual base::Status Publish(Address& addr, QuibMessage& msg) = 0;
  // Publishes to a topic given as text (compressed when its payload type is
  // "j1c1"); returns the immediate error.
  virtual base::Status PublishToTopic(const std::string& topic, QuibMessage& msg) = 0;

  // Publishes `response` to the request's "resp_to"; "empty response topic"
  // when there is none.
  base::Status RespondToRequest(const QuibMessage& request, QuibMessage& response) {
    if (request.ResponseToTopic.empty()) return base::Error("empty response topic");
    return PublishToTopic(request.ResponseToTopic, response);
  }

 protected:
  Publisher() = default;
  Publisher(const Publisher&) = default;
  Publisher& operator=(const Publisher&) = default;
};

}  // namespace bus
