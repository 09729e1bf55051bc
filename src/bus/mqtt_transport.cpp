#include "bus/mqtt_transport.hpp"

#include <mqtt/async_client.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bus/connect_loop.hpp"
#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "bus/msg_compressor.hpp"
#include "bus/publish_topic.hpp"

namespace bus {
namespace {

// How much longer than the client's connect time-out the start waits for an
// attempt's outcome: the client's own verdict normally comes first.
constexpr std::chrono::milliseconds kConnectWaitSlack = std::chrono::seconds(1);

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Seconds as the log lines print them: whole seconds plainly ("10"), shorter
// or broken durations with their fraction ("0.25").
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// The transport whose delivery thread this is, if any.
thread_local const MqttTransport* t_delivering = nullptr;

// Ends a re-subscription asked for on Paho's thread: a success confirms the
// request's topics, a failure is worth a line (the next connection subscribes
// again anyway).
class ResubscribeListener final : public mqtt::iaction_listener {
 public:
  explicit ResubscribeListener(std::function<void(const mqtt::string_collection&)> confirm)
      : confirm_(std::move(confirm)) {}
  void on_success(const mqtt::token& tok) override {
    if (auto topics = tok.get_topics()) confirm_(*topics);
  }
  void on_failure(const mqtt::token& tok) override {
    // Without the tag: this line is the re-subscription's, not Subscribe's.
    logging::Error("Can't subscribe. Error :" + mqtt::exception::error_str(tok.get_return_code()));
  }

 private:
  std::function<void(const mqtt::string_collection&)> confirm_;
};

}  // namespace

MqttTransport::MqttTransport(std::string serverURI, std::string clientID, std::string user, std::string password,
                             bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                             MqttTransportOptions options)
    : options_(options),
      server_uri_(std::move(serverURI)),
      client_id_(std::move(clientID)),
      user_(std::move(user)),
      password_(std::move(password)),
      clean_session_(cleanSession),
      sub_qos_(subQos),
      pub_qos_(pubQos),
      compressor_(NewMsgCompressor()),
      resubscribe_listener_(std::make_unique<ResubscribeListener>([this](const mqtt::string_collection& topics) {
        // Paho's thread: the lock is only ever held briefly.
        std::lock_guard lk(subs_mu_);
        for (std::size_t i = 0; i < topics.size(); ++i) subs_[topics[i]] = sub_qos_;
      })),
      inbound_(options.inbound_queue_depth) {
  // No persistence: a null persistence object. The client only ever speaks
  // MQTT 3.1.1. While it is not connected (also before its first connection)
  // it keeps publications in memory, up to the bound of the options, dropping
  // the oldest when full, and sends them in order once connected.
  mqtt::create_options create(MQTTVERSION_3_1_1);
  create.set_send_while_disconnected(true, /*anyTime=*/true);
  create.set_max_buffered_messages(options_.max_buffered_messages);
  create.set_delete_oldest_messages(true);
  try {
    // Throws for a server URI the library does not accept (an unknown scheme,
    // for one): Start reports that reason.
    client_ = std::make_unique<mqtt::async_client>(server_uri_, client_id_, create, nullptr);
    // Paho calls these on its network thread: they only hand work over.
    // Paho delivers inbound messages to this one handler, one at a time and in
    // arrival order (subscriptions carry no handler of their own).
    client_->set_message_callback(
        [this](mqtt::const_message_ptr m) { on_message(m->get_topic(), m->get_payload_str()); });
    client_->set_connected_handler([this](const std::string&) { on_connected(); });
    client_->set_connection_lost_handler([this](const std::string& cause) { on_connection_lost(cause); });
  } catch (const std::exception& e) {
    client_.reset();
    create_error_ = Error(e.what());
  }

  delivery_thread_ =
      std::jthread([this](std::stop_token st) { RunGuarded("<MqttAd>", [&] { delivery_loop(st); }); });
}

MqttTransport::~MqttTransport() {
  Stop();
  // The client goes first, so that none of its callbacks outlives the state
  // they use.
  client_.reset();
}

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options) {
  return std::make_unique<MqttTransport>(serverURI, clientID, user, password, cleanSession, subQos, pubQos, options);
}

Status MqttTransport::Start() { return Start(std::stop_token{}); }

Status MqttTransport::Start(std::stop_token stop) {
  // Client settings:
  //   automatic reconnection on, 1 s up to 10 minutes between attempts;
  //   keep-alive 30 s; connect time-out 30 s; clean session, user name and
  //   password as given; MQTT 3.1.1; no last will.
  // Paho has no separate ping response time-out (it gives up on a broker that
  // does not answer within the keep-alive interval) and no write time-out.
  // It has no inbound queue depth either: our own inbound queue (depth 100)
  // sits between its network thread and the delivery thread. Paho does not
  // resume subscriptions itself; the connected handler asks for them.
  logging::Info("<MqttAd> Connecting to MQTT broker ");
  if (!client_) return *create_error_;
  mqtt::connect_options opts;
  try {
    auto builder = mqtt::connect_options_builder()
                       .clean_session(clean_session_)
                       .keep_alive_interval(options_.keep_alive)
                       .connect_timeout(options_.connect_timeout)
                       .automatic_reconnect(options_.min_reconnect_interval, options_.max_reconnect_interval)
                       .mqtt_version(MQTTVERSION_3_1_1);
    if (!user_.empty()) builder.user_name(user_);
    if (!password_.empty()) builder.password(password_);
    opts = builder.finalize();
  } catch (const std::exception& e) {
    return Error(e.what());
  }

  // The loop's view of the client.
  class Client final : public ConnectingClient {
   public:
    Client(MqttTransport& t, const mqtt::connect_options& opts, const std::stop_token& stop)
        : t_(t), opts_(opts), stop_(stop) {}
    bool Connected() override { return t_.IsConnected(); }
    Status BeginConnect() override {
      {
        std::lock_guard lk(t_.stop_mu_);
        connections_seen_ = t_.connections_;
      }
      try {
        tok_ = t_.client_->connect(opts_);
        return {};
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }
    Result<bool> AwaitConnect(std::chrono::milliseconds d) override {
      try {
        return tok_->wait_for(d);
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }
    // Ends early when the client connects by itself (since the attempt
    // began): the loop then finds it connected.
    bool Pause(std::chrono::milliseconds d) override {
      std::unique_lock lk(t_.stop_mu_);
      t_.stop_cv_.wait_for(lk, stop_, d, [&] { return t_.stopped_ || t_.connections_ != connections_seen_; });
      return !t_.stopped_ && !stop_.stop_requested();
    }
    bool Stopped() override {
      std::lock_guard lk(t_.stop_mu_);
      return t_.stopped_ || stop_.stop_requested();
    }

   private:
    MqttTransport& t_;
    const mqtt::connect_options& opts_;
    const std::stop_token& stop_;
    mqtt::token_ptr tok_;
    std::uint64_t connections_seen_ = 0;
  };
  Client client(*this, opts, stop);
  return RunConnectLoop(client, ConnectSchedule{options_.start_fail_retry_count, options_.retry_sleep_unit,
                                                options_.connect_timeout + kConnectWaitSlack});
}

void MqttTransport::Stop() {
  {
    std::lock_guard lk(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  try {
    // Also ends automatic reconnection when the broker is gone.
    if (client_) {
      client_->disconnect(options_.disconnect_timeout)
          ->wait_for(options_.disconnect_timeout + std::chrono::seconds(1));
    }
  } catch (const std::exception&) {
    // Not connected: nothing to close.
  }
  delivery_thread_.request_stop();
  inbound_.Close();
  if (delivery_thread_.joinable()) delivery_thread_.join();
}

bool MqttTransport::IsConnected() const {
  try {
    return client_ && client_->is_connected();
  } catch (const std::exception&) {
    return false;
  }
}

std::string MqttTransport::prefixed(const std::string& topic) const {
  std::string prefix;
  {
    std::shared_lock lk(prefix_mu_);
    prefix = global_prefix_;
  }
  if (is_blank(prefix)) return topic;
  if (!topic.empty() && topic.front() == '/') return prefix + topic;
  return prefix + "/" + topic;
}

void MqttTransport::SetGlobalTopicPrefix(const std::string& prefix) {
  std::unique_lock lk(prefix_mu_);
  global_prefix_ = prefix;
}

void MqttTransport::SetDefaultSource(const std::string& source) {
  std::unique_lock lk(source_mu_);
  default_source_ = source;
}

void MqttTransport::ensure_default_source(QuibMessage& msg) const {
  if (!msg.Source.empty()) return;
  std::shared_lock lk(source_mu_);
  msg.Source = default_source_;
}

std::map<std::string, int> MqttTransport::Subscriptions() const {
  std::lock_guard lk(subs_mu_);
  return subs_;
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (is_blank(topic)) return {};
  std::lock_guard lk(sub_mu_);
  std::string full = prefixed(topic);
  logging::Debug("<MqttAd> Subscribing to topic:" + full);
  try {
    if (!client_) throw std::runtime_error(create_error_->text());
    {
      // Wanted before the broker is asked: should this request fail (the
      // broker away, or not answering), the next connection's re-subscription
      // still makes it, so a broker that comes and goes never leaves a topic
      // unsubscribed for good.
      std::lock_guard data(subs_mu_);
      wanted_[full] = sub_qos_;
    }
    auto tok = client_->subscribe(full, sub_qos_);
    if (!tok->wait_for(options_.subscribe_timeout)) {
      logging::Error("<MqttAd> Subscribe operation timed out");
      return Error("subscribe timed out");
    }
  } catch (const std::exception& e) {
    Error err(e.what());
    logging::Error("<MqttAd> Can't subscribe. Error :" + err.text());
    return err;
  }
  std::lock_guard data(subs_mu_);
  subs_[full] = sub_qos_;
  return {};
}

Status MqttTransport::publish_bytes(const std::string& topic, std::string payload) {
  // A topic the broker refuses would cost the connection, and every message
  // until the reconnect with it.
  if (auto st = CheckPublishTopic(topic); !st) return st;
  logging::Trace("<MqttAd> Publishing msg to topic:" + topic);
  if (!client_) return *create_error_;
  {
    // A stopped transport never connects again: nothing is kept for it.
    std::lock_guard lk(stop_mu_);
    if (stopped_) return Error("transport stopped");
  }
  try {
    // While not connected the client keeps the publication; past the bound
    // it drops the oldest one it keeps.
    if (!client_->is_connected() && ++offline_publications_ > options_.max_buffered_messages) {
      logging::Warn(fmt::format("<MqttAd> Publication buffer is full ({} messages), the oldest kept publication "
                                "is dropped",
                                options_.max_buffered_messages));
    }
    // Not waited for: the sender is never held up by the network.
    client_->publish(topic, payload.data(), payload.size(), pub_qos_, false);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

Status MqttTransport::Publish(Address& addr, QuibMessage& msg) {
  ensure_default_source(msg);
  if (addr.PayloadType.empty()) addr.PayloadType = std::string(kPayloadJson);
  std::string payload;
  if (addr.PayloadType == kPayloadJson) {
    auto r = msg.SerializeToJson();
    if (!r) return r.error();
    payload = std::move(*r);
  } else if (addr.PayloadType == kPayloadCompressedJson) {
    auto r = compressor_->CompressQuibMsg(msg);
    if (!r) return r.error();
    payload = std::move(*r);
  } else {
    logging::Trace("<MqttAd> Publish - unknown binary payload :" + addr.PayloadType);
  }
  return publish_bytes(prefixed(addr.Serialize()), std::move(payload));
}

Status MqttTransport::PublishToTopic(const std::string& topic, QuibMessage& msg) {
  ensure_default_source(msg);
  auto json = msg.SerializeToJson();
  if (!json) return json.error();
  std::string payload = std::move(*json);
  if (auto addr = NewAddressFromString(topic); addr.ok() && addr->PayloadType == kPayloadCompressedJson) {
    auto z = compressor_->CompressBinMsg(payload);
    if (!z) return z.error();
    payload = std::move(*z);
  }
  return publish_bytes(prefixed(topic), std::move(payload));
}

Status MqttTransport::RespondToRequest(const QuibMessage& request, QuibMessage& response) {
  if (request.ResponseToTopic.empty()) return Error("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

// ---- connection handlers ----

void MqttTransport::on_connected() {
  // The client now sends what it kept.
  offline_publications_ = 0;
  {
    // Wakes a start that sleeps between attempts: the client connected by
    // itself. Nobody calls into the client while holding this lock.
    std::lock_guard lk(stop_mu_);
    ++connections_;
  }
  stop_cv_.notify_all();
  logging::Info("<MqttAd> Connection established with MQTT broker .");
  resubscribe();
}

void MqttTransport::on_connection_lost(const std::string& cause) {
  // The library often gives no cause; the line always ends in a reason.
  logging::Error("<MqttAd> Connection lost with MQTT broker . Error : " +
                 (cause.empty() ? std::string("connection lost") : cause));
}

void MqttTransport::resubscribe() {
  // On Paho's thread: asks for every wanted topic at once and returns; the
  // listener confirms them or logs the failure. A Subscribe running meanwhile
  // recorded its topic as wanted before asking for it itself, so whichever
  // comes second, the topic is asked for on this connection or the next.
  auto topics = std::make_shared<mqtt::string_collection>();
  mqtt::iasync_client::qos_collection qos;
  {
    std::lock_guard lk(subs_mu_);
    for (const auto& [topic, q] : wanted_) {
      topics->push_back(topic);
      qos.push_back(q);
    }
  }
  if (topics->empty()) return;
  try {
    client_->subscribe(topics, qos, nullptr, *resubscribe_listener_);
  } catch (const std::exception& e) {
    logging::Error("Can't subscribe. Error :" + std::string(e.what()));
  }
}

// ---- inbound delivery ----

void MqttTransport::on_message(const std::string& topic, const std::string& payload) {
  // Never blocks Paho's thread: a full queue loses the message.
  if (inbound_.TryPush({topic, payload})) return;
  if (inbound_.closed()) return;
  logging::Warn("<MqttAd> Inbound queue is full, message dropped. Topic:" + topic);
}

void MqttTransport::delivery_loop(std::stop_token stop) {
  t_delivering = this;
  // No bound on this wait: it ends with work, or with Stop (request_stop and
  // Close), and there is nothing else to wait for.
  while (auto item = inbound_.Pop(stop)) {
    if (item->first.empty()) {
      run_marker();
      continue;
    }
    deliver(item->first, item->second, stop);
  }
}

bool MqttTransport::PostToDeliveryThread(std::function<void()> marker) {
  // The marker is queued before its entry and markers_mu_ is not held while
  // the entry is pushed, so that the delivery thread, woken by the push,
  // never waits for the lock (one wake-up per marker). Posts are taken one
  // at a time: a marker whose entry did not fit is still the last one.
  std::lock_guard post(post_mu_);
  {
    std::lock_guard lk(markers_mu_);
    markers_.push_back(std::move(marker));
  }
  if (inbound_.TryPush({std::string(), std::string()})) return true;
  std::lock_guard lk(markers_mu_);
  markers_.pop_back();
  return false;
}

void MqttTransport::run_marker() {
  std::function<void()> marker;
  {
    std::lock_guard lk(markers_mu_);
    if (markers_.empty()) return;
    marker = std::move(markers_.front());
    markers_.pop_front();
  }
  if (marker) marker();
}

void MqttTransport::DeliverInbound(const std::string& topic, const std::string& payload) {
  deliver(topic, payload, std::stop_token{});
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  std::shared_ptr<HandlerSlot> replaced;
  {
    std::lock_guard lk(channel_mu_);
    replaced = std::exchange(channels_[name], Consumer{std::move(ch), nullptr}).handler;
  }
  retire(replaced);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                              QuibFilter filter) {
  std::shared_ptr<HandlerSlot> replaced;
  {
    std::lock_guard lk(channel_mu_);
    replaced = std::exchange(channels_[name], Consumer{std::move(ch), nullptr}).handler;
    filters_[name] = std::move(filter);
  }
  retire(replaced);
}

void MqttTransport::RegisterHandler(const std::string& name, MessageHandler handler, QuibFilter filter) {
  auto slot = std::make_shared<HandlerSlot>();
  slot->fn = std::move(handler);
  std::shared_ptr<HandlerSlot> replaced;
  {
    std::lock_guard lk(channel_mu_);
    replaced = std::exchange(channels_[name], Consumer{nullptr, std::move(slot)}).handler;
    filters_[name] = std::move(filter);
  }
  retire(replaced);
}

void MqttTransport::retire(const std::shared_ptr<HandlerSlot>& slot) {
  if (!slot) return;
  slot->active = false;
  // A call in progress ends before the caller goes on, unless the caller is
  // that call (a handler unregistering itself).
  if (t_delivering == this) return;
  std::lock_guard wait_for_call(slot->call_mu);
}

std::vector<std::string> MqttTransport::ChannelNames() const {
  std::lock_guard lk(channel_mu_);
  std::vector<std::string> names;
  for (const auto& [name, consumer] : channels_) names.push_back(name);
  return names;
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::shared_ptr<HandlerSlot> removed;
  {
    std::lock_guard lk(channel_mu_);
    if (auto it = channels_.find(name); it != channels_.end()) {
      removed = it->second.handler;
      channels_.erase(it);
    }
    filters_.erase(name);
  }
  retire(removed);
}

bool MqttTransport::is_channel_interested(const std::string& name, const std::string& topic,
                                          const QuibMessage* msg) const {
  try {
    auto it = filters_.find(name);
    if (it == filters_.end()) return true;
    const QuibFilter& f = it->second;
    if (!RouteIncludesTopic(f.Topic, topic)) return false;
    if (msg == nullptr) return true;
    return (f.Service == "*" || msg->Service == f.Service) && (f.Interface == "*" || msg->Type == f.Interface);
  } catch (const std::exception& e) {
    logging::Error(std::string("<MqttAd> Filter CRASHED with error :") + e.what());
  } catch (...) {
    logging::Error("<MqttAd> Filter CRASHED with error :unknown fault");
  }
  return false;
}

bool MqttTransport::offer(MessageCh& ch, const std::shared_ptr<Message>& env, const std::stop_token& stop) {
  // Waits in short slices so that Stop does not wait for a channel that is
  // never read.
  const auto deadline = std::chrono::steady_clock::now() + options_.receive_ch_timeout;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (ch.PushFor(env, std::min(left, std::chrono::milliseconds(kSlice)))) return true;
    if (ch.closed() || stop.stop_requested()) return false;
  }
}

void MqttTransport::deliver(const std::string& topic, const std::string& payload, const std::stop_token& stop) {
  try {
    logging::Trace("<MqttAd> New msg from TOPIC: " + topic);
    std::string bus_topic = topic;
    bool has_prefix;
    {
      std::shared_lock lk(prefix_mu_);
      has_prefix = !is_blank(global_prefix_);
    }
    if (has_prefix) bus_topic = DetachGlobalPrefixFromTopic(topic).topic;

    auto addr = NewAddressFromString(bus_topic);
    if (!addr) {
      logging::Error("<MqttAd> Error processing address :" + addr.error().text());
      return;
    }

    // Decoded once for every channel. A decoding error is not acted on:
    // whatever message the decoder gave (possibly none) is delivered.
    std::shared_ptr<const QuibMessage> decoded;
    bool json_payload = true;
    if (addr->PayloadType == kPayloadJson) {
      decoded = NewMessageFromBytes(payload).msg;
    } else if (addr->PayloadType == kPayloadCompressedJson) {
      decoded = compressor_->DecompressQuibMsg(payload).msg;
    } else {
      json_payload = false;
      logging::Trace("<MqttAd> Unknown binary payload :" + addr->PayloadType);
    }

    // The interested consumers, taken under the lock and served without it:
    // a consumer may take its time, and its owner may (un)register meanwhile.
    std::vector<Consumer> interested;
    {
      std::lock_guard lk(channel_mu_);
      for (const auto& [name, consumer] : channels_) {
        if (!consumer.queue && !consumer.handler) continue;
        if (is_channel_interested(name, bus_topic, decoded.get())) interested.push_back(consumer);
      }
    }
    for (const Consumer& consumer : interested) {
      auto env = std::make_shared<Message>();
      env->Topic = bus_topic;
      env->Addr = *addr;
      if (json_payload) {
        env->Payload = decoded;
      } else {
        env->RawPayload = payload;
      }
      if (consumer.handler) {
        HandlerSlot& slot = *consumer.handler;
        std::lock_guard call(slot.call_mu);
        if (slot.active) RunStep("<MqttAd>", [&] { slot.fn(env); });
      } else if (!offer(*consumer.queue, env, stop) && !consumer.queue->closed() && !stop.stop_requested()) {
        logging::Info("<MqttAd> Channel is not read for " + seconds_text(options_.receive_ch_timeout));
      }
      if (stop.stop_requested()) return;
    }
  } catch (const std::exception& e) {
    logging::Error(std::string("<MqttAd> onMessage CRASHED with error :") + e.what());
  } catch (...) {
    logging::Error("<MqttAd> onMessage CRASHED with error :unknown fault");
  }
}

}  // namespace bus
