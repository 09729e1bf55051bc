#include "bus/sync_client.hpp"

#include <thread>

#include "base/bounded_queue.hpp"
#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "bus/mqtt_transport.hpp"

namespace bus {
namespace {

constexpr std::size_t kInboundCapacity = 10;

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

const base::Error& ErrRequestTimedOut() {
  static const base::Error e("request timed out");
  return e;
}

const base::Error& ErrPublishingFailed() {
  static const base::Error e("publishing failed");
  return e;
}

const base::Error& ErrRequestStopped() {
  static const base::Error e("request stopped");
  return e;
}

SyncClient::SyncClient(MqttTransport& transport) : transport_(transport) {}

std::unique_ptr<SyncClient> NewSyncClient(MqttTransport& transport) { return std::make_unique<SyncClient>(transport); }

void SyncClient::AddSubscription(const std::string& topic) {
  if (auto st = transport_.Subscribe(topic); !st) {
    base::logging::Error("<SyncClient> error subscribing to topic:" + st.error().text());
  }
}

base::Result<std::shared_ptr<const QuibMessage>> SyncClient::SendQuib(const std::string& topic, QuibMessage& message,
                                                                std::int64_t timeout_seconds) {
  return SendQuibFor(topic, message, std::chrono::seconds(timeout_seconds));
}

base::Result<std::shared_ptr<const QuibMessage>> SyncClient::SendQuibFor(const std::string& topic, QuibMessage& message,
                                                                   std::chrono::milliseconds timeout) {
  return SendQuibFor(topic, message, timeout, std::stop_token{});
}

base::Result<std::shared_ptr<const QuibMessage>> SyncClient::SendQuibFor(const std::string& topic, QuibMessage& message,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::stop_token stop) {
  using Reply = std::shared_ptr<const QuibMessage>;
  // The request's own channel, registered and read before the request goes
  // out, so that a quick reply cannot pass unseen.
  auto inbound = std::make_shared<MessageCh>(kInboundCapacity);
  auto handover = std::make_shared<base::BoundedQueue<Reply>>(0);
  const std::string name = NewUuid();
  const std::string uid = message.UID;
  transport_.RegisterChannel(name, inbound);

  std::jthread listener([inbound, handover, uid, timeout] {
    base::RunGuarded("<SyncClient>", [&] {
      // No time limit: the request's clean-up closes the queue on every way out.
      while (auto env = inbound->Pop()) {
        const auto& m = *env;
        if (!m || !m->Payload || m->Payload->CorrelationID != uid) continue;
        // Only the first matching message is passed on.
        handover->PushFor(m->Payload, timeout);
        return;
      }
    });
  });
  base::logging::Debug("<SyncClient> Msg listener is started");

  // Runs on every way out: the channel goes, and closing the queues ends the
  // listener at once, whether it waits for messages or for the hand-over.
  struct Cleanup {
    MqttTransport& transport;
    const std::string& name;
    MessageCh& inbound;
    base::BoundedQueue<Reply>& handover;
    std::jthread& listener;
    ~Cleanup() {
      transport.UnregisterChannel(name);
      inbound.Close();
      handover.Close();
      if (listener.joinable()) listener.join();
    }
  } cleanup{transport_, name, *inbound, *handover, listener};

  if (auto st = transport_.PublishToTopic(topic, message); !st) {
    base::logging::Error("<SyncClient> error publishing to topic:" + st.error().text());
    return ErrPublishingFailed();
  }
  // A stop closes the hand-over queue, which ends the wait below at once.
  std::stop_callback on_stop(stop, [&handover] { handover->Close(); });
  if (auto reply = handover->PopFor(timeout)) return *reply;
  if (stop.stop_requested()) return ErrRequestStopped();
  base::logging::Info("<SyncClient> No response from queue for " + seconds_text(timeout));
  return ErrRequestTimedOut();
}

}  // namespace bus
