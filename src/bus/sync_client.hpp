#pragma once
// Request/response over the bus: publish a request and wait for the message
// whose "corid" is the request's "uid".
//
//   bus::SyncClient sc(transport);
//   sc.AddSubscription("pt:j1/mt:rsp/rt:app/rn:adax/ad:1");
//   request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:adax/ad:1";
//   auto reply = sc.SendQuib("pt:j1/mt:cmd/rt:cloud/rn:clbridge/ad:1", request, 5);
//   if (!reply) ...   // ErrRequestTimedOut() or ErrPublishingFailed()
//
// Each request registers a channel of its own (capacity 10, named by a fresh
// UUID) on the transport and runs a listener thread until the request ends,
// so several requests can be in flight on one client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "bus/message.hpp"

namespace bus {

class MqttTransport;

class SyncClient {
 public:
  explicit SyncClient(MqttTransport& transport);

  // Subscribes the transport to a topic on which replies are expected. A
  // failure is logged and not returned.
  void AddSubscription(const std::string& topic);

  // Publishes `message` on `topic` and waits up to `timeout_seconds` for the
  // reply. Fails with ErrPublishingFailed() or ErrRequestTimedOut().
  base::Result<std::shared_ptr<const QuibMessage>> SendQuib(const std::string& topic, QuibMessage& message,
                                                      std::int64_t timeout_seconds);
  // The same with a finer time-out (tests).
  base::Result<std::shared_ptr<const QuibMessage>> SendQuibFor(const std::string& topic, QuibMessage& message,
                                                         std::chrono::milliseconds timeout);
  // As SendQuibFor, but a stop request ends the wait at once with
  // ErrRequestStopped().
  base::Result<std::shared_ptr<const QuibMessage>> SendQuibFor(const std::string& topic, QuibMessage& message,
                                                         std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  MqttTransport& transport_;
};

std::unique_ptr<SyncClient> NewSyncClient(MqttTransport& transport);

// The two errors of SendQuib, the same objects every time.
const base::Error& ErrRequestTimedOut();   // "request timed out"
const base::Error& ErrPublishingFailed();  // "publishing failed"
const base::Error& ErrRequestStopped();    // "request stopped"

}  // namespace bus
