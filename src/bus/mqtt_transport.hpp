#pragma once
// The connection to the hub's MQTT broker: connecting with a bounded retry
// schedule, subscriptions that are renewed after every reconnection,
// publishing bus messages (compressed when the topic's payload type asks for
// it), an optional global topic prefix, and inbound delivery to the channels
// that consumers register.
//
//   auto t = bus::NewMqttTransport(uri, clientId, user, pass, true, 1, 1);
//   if (auto st = t->Start(); !st) ...
//   t->RegisterChannel("ch1", queue);      // queue: std::shared_ptr<MessageCh>
//   t->RegisterHandler("disc", [](const std::shared_ptr<Message>& m) { ... }, filter);
//   t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:adax/ad:1");
//   t->Publish(addr, msg);
//   t->Stop();
//
// Threads: the transport's network thread runs the MQTT client's network
// loop (poll on the broker connection and on a wake-up descriptor: attempts,
// reconnections, keep-alive, what is left to write); every call into the
// client library, from whichever thread, holds one lock, so a publication is
// written to the socket on the publisher's own thread, with no hand-over. The
// delivery thread, when it has nothing queued, polls the connection as well
// and reads what comes itself, so that a request is read, delivered and
// answered on one thread; while it is busy, the network thread reads on and
// queues. While the inbound queue is full nobody reads: the broker's bytes
// wait in the socket until there is room. Nothing wakes either thread
// without a reason: the network thread sleeps until the next thing due (the
// keep-alive, the ping or write time-out, an attempt's deadline, the next
// attempt) or until it is woken. Every connection sets TCP_NODELAY: an
// answer written right behind the acknowledgement of the request never
// waits for the peer's delayed ACK. The client's callbacks run on the network thread under that
// lock and never block. The message callback only queues (topic, payload) on
// the inbound queue; the transport's one delivery thread decodes each message
// once and hands it to the consumers: a handler is called on the delivery
// thread itself, a channel is offered the envelope, waiting up to the channel
// time-out. The connected callback asks for the re-subscription and sends
// what was kept while away, and returns; the broker's answer completes the
// re-subscription (no thread waits for it).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/address.hpp"
#include "base/bounded_queue.hpp"
#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"

struct mosquitto;

namespace bus {

class MsgCompressor;

// Which inbound messages a channel wants. Topic is a route matched with
// RouteIncludesTopic; Service and Interface ("type") match exactly, "*" for any.
struct QuibFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Durations and bounds of the transport. The defaults are the system's values;
// tests pass short ones.
struct MqttTransportOptions {
  // Connection attempts made by Start are 1 .. start_fail_retry_count-1; after
  // failed attempt n, Start sleeps n*n times retry_sleep_unit.
  int start_fail_retry_count = 10;
  std::chrono::milliseconds retry_sleep_unit = std::chrono::seconds(1);
  // How long inbound delivery waits for one channel to accept an envelope.
  std::chrono::milliseconds receive_ch_timeout = std::chrono::seconds(10);
  // How long Subscribe waits for the broker's answer.
  std::chrono::milliseconds subscribe_timeout = std::chrono::seconds(20);
  // Client settings. A connection attempt that has no answer from the broker
  // within the connect time-out fails ("connect timed out"). After a lost
  // connection or a failed attempt (once Start was called) the client
  // connects again by itself, first after min_reconnect_interval, each
  // further wait twice the last, up to max_reconnect_interval.
  std::chrono::seconds keep_alive = std::chrono::seconds(30);
  std::chrono::seconds connect_timeout = std::chrono::seconds(30);
  // A keep-alive the broker leaves unanswered for the ping time-out, or a
  // pending write that makes no progress for the write time-out, costs the
  // connection; the reconnection follows as after any loss. Bytes the
  // adapter has not read yet (the inbound queue full) count as an answer.
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  std::chrono::seconds min_reconnect_interval = std::chrono::seconds(1);
  std::chrono::seconds max_reconnect_interval = std::chrono::minutes(10);
  // Time Stop allows for outstanding work when disconnecting.
  std::chrono::milliseconds disconnect_timeout = std::chrono::milliseconds(250);
  // Depth of the queue between the network thread and the delivery thread.
  // While it is full the socket is not read: TCP and the broker hold what
  // comes, nothing the broker handed over is dropped.
  std::size_t inbound_queue_depth = 100;
  // The connection's send buffer, in bytes; 0 leaves the system's own. What
  // the socket has taken but the broker has not read is held beyond the
  // publication buffer (the client keeps a copy of each until the broker
  // acknowledges it), and a pending write counts as making progress while
  // the socket takes bytes: a small buffer keeps both to little more than
  // the publication buffer's bound. The system's own grows to several MB.
  int send_buffer_bytes = 256 * 1024;
  // Publications the transport keeps while the broker is away (before the
  // first connection too), or while the connection does not take what was
  // written before (its socket full), and sends in order once it can. When
  // full, the oldest kept one is dropped with a warning.
  int max_buffered_messages = 5000;
};

class MqttTransport : public Publisher {
 public:
  // Makes the client settings and the client; does not connect.
  MqttTransport(std::string serverURI, std::string clientID, std::string user, std::string password,
                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                MqttTransportOptions options = {});
  ~MqttTransport();  // stops the transport and joins its threads

  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, retrying on the schedule of the options; returns the error of
  // the last attempt when every attempt failed, or the reason the client
  // could not be made (an unusable server URI, for one). Each attempt
  // is waited for at most the connect time-out and a second; a client that
  // connected by itself (automatic reconnection, also between attempts)
  // ends the start at once. So no start lasts longer than the attempts'
  // bounds and the sleeps between them. The second
  // form also gives up (with "transport stopped") as soon as `stop` is
  // requested, in the middle of an attempt or of a wait between attempts;
  // Stop then closes whatever the attempt left.
  base::Status Start();
  base::Status Start(std::stop_token stop);
  // Disconnects and stops the transport's threads; later publications fail.
  // Safe to call twice.
  void Stop();

  // Subscribes the topic (after prefixing). The topic is recorded as wanted
  // before the broker is asked, and every connection subscribes all wanted
  // topics again: one whose own request failed too (the broker away, or not
  // answering), so a broker that comes and goes cannot leave it unsubscribed
  // for good. A blank topic (Unicode white space only) does nothing. Fails
  // with the client's error or "subscribe timed out"; the topic stays wanted.
  base::Status Subscribe(const std::string& topic);

  // Every publication's full topic is checked first (CheckPublishTopic): a
  // topic the broker would refuse is an error and nothing is sent. While the
  // broker is away, or the connection has not taken what was written before,
  // publications are kept by the transport (bounded, see the options) and
  // sent in order once it can; a kept one counts as handed over.
  // A QoS 1 publication the client took just as the connection broke is
  // kept by the client and sent again on the next connection.
  //
  // Publishes to the address's topic. An empty payload type of `addr` becomes
  // "j1"; an empty source of `msg` becomes the default source. Does not wait
  // for the broker and does not report the client's failures.
  base::Status Publish(Address& addr, QuibMessage& msg) override;
  // Publishes to a topic given as text (compressed when its payload type is
  // "j1c1"); returns the client's immediate error. RespondToRequest
  // (Publisher) publishes through it.
  base::Status PublishToTopic(const std::string& topic, QuibMessage& msg) override;

  void SetGlobalTopicPrefix(const std::string& prefix);
  void SetDefaultSource(const std::string& source);

  // Consumer registry, by name; consumers are served in name order. A
  // channel is a queue that its owner reads on a thread of its own; the
  // transport keeps a reference to it until the channel is unregistered. A
  // handler is called on the delivery thread with each envelope that passes
  // its filter, one at a time in arrival order; it must return soon, since
  // every later message waits for it (answer what is held, hand slow work
  // over). Registering a name again replaces its consumer; RegisterChannel
  // keeps an existing filter of that name. Once UnregisterChannel returns,
  // the handler of that name is not running and is never called again
  // (unless it is the caller: a handler may unregister itself).
  using MessageHandler = std::function<void(const std::shared_ptr<Message>&)>;
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch, QuibFilter filter);
  void RegisterHandler(const std::string& name, MessageHandler handler, QuibFilter filter);
  void UnregisterChannel(const std::string& name);

  // Inbound delivery of one message (topic as received, payload bytes): parse
  // the topic, decode once, offer an envelope to every interested channel.
  // Runs on the delivery thread; callable directly (benchmarks).
  void DeliverInbound(const std::string& topic, const std::string& payload);

  // Runs `marker` on the delivery thread once every message received before
  // it has been delivered: the proof that the thread makes progress (the
  // service watchdog asks for it). Never waits: false, and the marker is
  // dropped, when the inbound queue is full or the transport has stopped. A
  // marker runs at most once; one still queued at Stop never runs.
  bool PostToDeliveryThread(std::function<void()> marker);

  // Names of the registered channels and handlers.
  std::vector<std::string> ChannelNames() const;
  // Full topic (prefix included) -> QoS of the subscriptions that the broker
  // confirmed, to Subscribe or to a re-subscription after a connection.
  std::map<std::string, int> Subscriptions() const;
  bool IsConnected() const;

 private:
  // A handler and the lock that its calls hold, so that unregistering can
  // wait for a call in progress.
  struct HandlerSlot {
    std::mutex call_mu;
    std::atomic<bool> active{true};
    MessageHandler fn;
  };
  struct Consumer {
    std::shared_ptr<MessageCh> queue;      // a channel, or
    std::shared_ptr<HandlerSlot> handler;  // a handler
  };
  // A subscription request the broker has not answered yet: Subscribe's own
  // (waited for) or a connection's re-subscription (completed by the answer).
  struct PendingSubscription {
    std::vector<std::string> topics;
    bool resubscription = false;
    bool done = false;
    std::optional<std::string> error;
  };
  // The client library's callbacks, which reach the members below.
  struct Callbacks;
  struct ClientDeleter {
    void operator()(mosquitto* m) const;
  };
  using Clock = std::chrono::steady_clock;

  std::string prefixed(const std::string& topic) const;
  void ensure_default_source(QuibMessage& msg) const;
  bool is_channel_interested(const std::string& name, const std::string& topic, const QuibMessage* msg) const;
  bool offer(MessageCh& ch, const std::shared_ptr<Message>& env, const std::stop_token& stop);
  void deliver(const std::string& topic, const std::string& payload, const std::stop_token& stop);
  void delivery_loop(std::stop_token stop);
  void run_marker();  // on the delivery thread: the next marker of PostToDeliveryThread
  // Marks a replaced or removed handler inactive and waits for its call in
  // progress, if any.
  void retire(const std::shared_ptr<HandlerSlot>& slot);
  base::Status publish_bytes(const std::string& topic, std::string payload);

  // With client_mu_ held.
  base::Status begin_attempt();
  void attempt_failed(const std::string& reason);
  void schedule_reconnect();
  void keep_publication(std::string topic, std::string payload);
  // Sends kept publications in order while the connection takes them.
  void send_kept();
  // Keep-alive, ping and write time-outs of the connection, at `now`.
  void watch_connection(Clock::time_point now);
  // Closes the connection at once; the loss line gives `reason`.
  void give_up_connection(const std::string& reason);
  // When the network thread next has something to do (max: nothing).
  Clock::time_point next_due() const;
  // The inbound queue (or what was read beyond it) is full: nobody reads.
  bool holding_back() const;
  // Moves what was read beyond the inbound queue into it, as room allows.
  void refill_inbound();
  // Reads what the connection has, sends what was kept once connected, and
  // writes what the reading queued (an acknowledgement, a subscription).
  void read_connection();
  void resubscribe();
  static void wake(int fd);
  void wake_network_thread() const;
  void wake_if_write_pending();
  // Library callbacks (network thread, client_mu_ held).
  void on_connected(int code);
  void on_disconnected(int code);
  void on_message(const char* topic, const void* payload, int length);
  void on_subscribed(int mid, int count, const int* granted);
  void on_ping_sent();
  void on_ping_answered();
  void network_loop(std::stop_token stop);

  const MqttTransportOptions options_;
  const std::string server_uri_;
  const std::string client_id_;
  const std::string user_;
  const std::string password_;
  const bool clean_session_;
  const int sub_qos_;
  const int pub_qos_;
  // The broker's host and port, from the server URI.
  std::string host_;
  int port_ = 0;

  // Set when the client could not be made (an unusable server URI, for one).
  std::optional<base::Error> create_error_;
  std::unique_ptr<MsgCompressor> compressor_;

  // Lock order: sub_mu_ before client_mu_ before subs_mu_ before stop_mu_;
  // prefix_mu_ and source_mu_ are taken alone, or last; channel_mu_ stands
  // alone.
  std::mutex sub_mu_;  // one Subscribe at a time
  // Every call into the client library, and the connection's state below.
  // The library's callbacks run with it held (on the network thread, or on
  // the thread of a call that made the library call back).
  std::mutex client_mu_;
  std::unique_ptr<mosquitto, ClientDeleter> client_;  // null once stopped, or when it could not be made
  bool connected_ = false;         // since the broker's CONNACK, until the connection is gone
  bool stopping_ = false;          // Stop began: nothing more is sent or kept
  bool reconnecting_ = false;      // Start was called: the client connects again by itself
  bool attempt_pending_ = false;   // an attempt waits for the broker's CONNACK
  std::uint64_t attempt_ = 0;      // attempts begun so far
  std::uint64_t socket_generation_ = 0;  // a new socket per attempt
  Clock::time_point attempt_deadline_{};
  Clock::time_point next_attempt_ = Clock::time_point::max();  // the next automatic attempt
  std::chrono::milliseconds reconnect_delay_;
  // Publications made while not connected, sent in order on the next
  // connection (bounded by max_buffered_messages).
  std::deque<std::pair<std::string, std::string>> kept_;
  bool send_kept_ = false;  // connected in a callback: kept_ goes out after it
  // The connection's clock, as the client reckons it: the client sends a
  // keep-alive once the keep-alive interval has passed since the later of
  // the two. Both are noted after every call that may write or read, so
  // they are never earlier than the client's own.
  Clock::time_point last_out_{};
  Clock::time_point last_in_{};
  bool read_acks_ = false;         // the last read took a message that the client acknowledges
  // The keep-alive, as the client's own lines tell it: sent and not yet
  // answered; its time-out; bytes read since the time-out was last looked
  // at; the socket read for the answer though the adapter holds back.
  bool ping_outstanding_ = false;
  Clock::time_point ping_deadline_ = Clock::time_point::max();
  bool heard_since_check_ = false;
  bool reading_for_answer_ = false;
  Clock::time_point write_deadline_ = Clock::time_point::max();  // bytes pending, none written since
  std::optional<std::string> loss_reason_;  // why the transport closed the connection itself
  // Messages read in one call beyond the inbound queue's room (the client
  // reads whole packets), delivered behind the queue; while any wait here,
  // nobody reads.
  std::deque<std::pair<std::string, std::string>> held_;
  std::atomic<std::size_t> held_count_{0};   // held_.size(), for a look without the lock
  std::atomic<bool> network_held_back_{false};  // the network thread sleeps without reading
  std::atomic<bool> connected_flag_{false};  // connected_, for IsConnected without the lock
  std::atomic<bool> delivery_watching_{false};  // the delivery thread polls the connection

  mutable std::mutex subs_mu_;            // guards wanted_, subs_ and pending_subs_, held only briefly
  std::condition_variable subs_cv_;       // a pending subscription was answered or given up
  std::map<std::string, int> wanted_;     // asked for; subscribed again on every connection
  std::map<std::string, int> subs_;       // confirmed by the broker
  std::map<int, PendingSubscription> pending_subs_;  // by message ID
  mutable std::shared_mutex prefix_mu_;   // guards global_prefix_
  std::string global_prefix_;
  mutable std::shared_mutex source_mu_;   // guards default_source_
  std::string default_source_;
  mutable std::mutex channel_mu_;         // guards channels_ and filters_
  std::map<std::string, Consumer> channels_;
  std::map<std::string, QuibFilter> filters_;

  // Inbound (topic, payload) pairs from the network thread.
  base::BoundedQueue<std::pair<std::string, std::string>> inbound_;
  // Markers of PostToDeliveryThread, in order: each one stands in the inbound
  // queue as an entry with an empty topic, which no message has (one with an
  // empty topic is dropped where it is received). post_mu_ (one post at a
  // time) before markers_mu_ (held only briefly, never with inbound_'s own
  // lock).
  std::mutex post_mu_;
  std::mutex markers_mu_;
  std::deque<std::function<void()>> markers_;

  std::mutex stop_mu_;                    // guards the fields below
  std::condition_variable_any stop_cv_;   // a stop, a connection, a failed attempt or a closed connection
  bool stopped_ = false;
  std::uint64_t connections_ = 0;         // connections established so far
  std::uint64_t failed_attempt_ = 0;      // the last attempt that failed (0: none)
  std::string failure_;                   // and why

  // Wakes the network thread's poll: a new socket, a write left pending, a stop.
  base::FileDescriptor wake_fd_;
  // Wakes the delivery thread's poll: a message queued by the network thread,
  // a stop.
  base::FileDescriptor delivery_wake_fd_;
  // The network thread: the client's network loop, its connection attempts,
  // reconnections and keep-alive, so that no library thread runs at all.
  std::jthread network_thread_;
  // The delivery thread: decodes inbound messages and serves the consumers,
  // so that the network thread never waits for them; while nothing is
  // queued it watches the connection itself and delivers what it reads.
  std::jthread delivery_thread_;
};

// The text of one of the MQTT client's result codes (the reason of a lost
// connection, of a failed call): never empty, and never the client's own
// "unknown" for a code it gives. For a failed system call, its reason from
// errno.
std::string mqtt_reason_text(int rc);

// Creates a transport with the system's settings; it is not yet connected.
std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options = {});

}  // namespace bus
