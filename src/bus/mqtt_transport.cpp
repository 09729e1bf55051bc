#include "bus/mqtt_transport.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "bus/broker_uri.hpp"
#include "bus/connect_loop.hpp"
#include "base/guarded_thread.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "bus/msg_compressor.hpp"
#include "bus/publish_topic.hpp"

namespace bus {
namespace {

// How much longer than the client's connect time-out the start waits for an
// attempt's outcome: the client's own verdict normally comes first.
constexpr std::chrono::milliseconds kConnectWaitSlack = std::chrono::seconds(1);
// The longest sleep of the network thread in one poll when something is due
// (well within an int of milliseconds); with nothing due it sleeps until it
// is woken.
constexpr std::chrono::milliseconds kLongestSleep = std::chrono::hours(24);
// Reads made on a connection given up, for the client to see its end.
constexpr int kReadsToClose = 64;
// The client's own lines that tell its keep-alive: sent, and answered.
constexpr std::string_view kPingSentLine = " sending PINGREQ";
constexpr std::string_view kPingAnsweredLine = " received PINGRESP";

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
// The MQTT broker's port when the server URI names none.
constexpr int kDefaultPort = 1883;

bool is_blank(const std::string& s) { return base::TrimWhiteSpace(s).empty(); }

// Seconds as the log lines print them: whole seconds plainly ("10"), shorter
// or broken durations with their fraction ("0.25").
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// The transport whose delivery thread this is, if any.
thread_local const MqttTransport* t_delivering = nullptr;

// Texts for the result codes the library leaves without one of its own.
const char* own_reason_text(int rc) {
  switch (rc) {
    case MOSQ_ERR_AUTH_CONTINUE: return "authentication continues";
    case MOSQ_ERR_NO_SUBSCRIBERS: return "no subscribers";
    case MOSQ_ERR_SUB_EXISTS: return "subscription exists already";
    case MOSQ_ERR_CONN_PENDING: return "connection pending";
    case MOSQ_ERR_SUCCESS: return "connection lost";
    case MOSQ_ERR_NOMEM: return "out of memory";
    case MOSQ_ERR_PROTOCOL: return "protocol error";
    case MOSQ_ERR_INVAL: return "invalid arguments";
    case MOSQ_ERR_NO_CONN: return "not connected";
    case MOSQ_ERR_CONN_REFUSED: return "connection refused";
    case MOSQ_ERR_NOT_FOUND: return "not found";
    case MOSQ_ERR_CONN_LOST: return "the connection was lost";
    case MOSQ_ERR_TLS: return "TLS error";
    case MOSQ_ERR_PAYLOAD_SIZE: return "payload too large";
    case MOSQ_ERR_NOT_SUPPORTED: return "not supported";
    case MOSQ_ERR_AUTH: return "authorisation failed";
    case MOSQ_ERR_ACL_DENIED: return "access denied by the broker";
    case MOSQ_ERR_UNKNOWN: return "unknown failure in the MQTT client";
    case MOSQ_ERR_ERRNO: return "system call failed";
    case MOSQ_ERR_EAI: return "host name lookup failed";
    case MOSQ_ERR_PROXY: return "proxy error";
    case MOSQ_ERR_PLUGIN_DEFER: return "deferred by a plugin";
    case MOSQ_ERR_MALFORMED_UTF8: return "malformed UTF-8";
    case MOSQ_ERR_KEEPALIVE: return "no answer to keep-alive";
    case MOSQ_ERR_LOOKUP: return "DNS lookup failed";
    case MOSQ_ERR_MALFORMED_PACKET: return "malformed packet from the broker";
    case MOSQ_ERR_DUPLICATE_PROPERTY: return "duplicate property in a packet";
    case MOSQ_ERR_TLS_HANDSHAKE: return "TLS handshake failed";
    case MOSQ_ERR_QOS_NOT_SUPPORTED: return "QoS not supported by the broker";
    case MOSQ_ERR_OVERSIZE_PACKET: return "packet larger than the broker takes";
    case MOSQ_ERR_OCSP: return "OCSP error";
    case MOSQ_ERR_TIMEOUT: return "timed out";
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED: return "retained messages not supported by the broker";
    case MOSQ_ERR_TOPIC_ALIAS_INVALID: return "invalid topic alias";
    case MOSQ_ERR_ADMINISTRATIVE_ACTION: return "closed by the broker's administrator";
    case MOSQ_ERR_ALREADY_EXISTS: return "already exists";
    default: return nullptr;
  }
}

}  // namespace

std::string mqtt_reason_text(int rc) {
  // For a failed system call, that call's reason (read from errno, so at
  // once after the call).
  if (rc == MOSQ_ERR_ERRNO && errno != 0) return std::strerror(errno);
  // The library's own text where it has one (the texts the log has always
  // shown), ours where it has none.
  static const std::string unknown = mosquitto_strerror(-1000);  // a code it does not know
  if (rc != MOSQ_ERR_SUCCESS) {
    const char* lib = mosquitto_strerror(rc);
    if (lib != nullptr && *lib != '\0' && unknown != lib) return lib;
  }
  if (const char* own = own_reason_text(rc)) return own;
  return fmt::format("MQTT client result code {}", rc);
}

namespace {

// Bytes the broker sent that nobody has read yet.
int unread_bytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Host and port of a server URI "tcp://[USER[:PASSWORD]@]HOST[:PORT]" (also
// "mqtt://"; an IPv6 address in brackets). The client speaks plain MQTT over
// TCP only. User information in the URI is kept apart (the configured user
// name and password come first); error texts show the URI without its
// password.
struct BrokerAddress {
  std::string host;
  int port = kDefaultPort;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
base::Result<BrokerAddress> parse_server_uri(const std::string& given) {
  const std::string uri = RedactedURI(given);  // what error texts show
  std::string rest;
  for (const char* scheme : {"tcp://", "mqtt://"}) {
    if (given.rfind(scheme, 0) == 0) rest = given.substr(std::strlen(scheme));
  }
  if (rest.empty()) {
    if (given.find("://") == std::string::npos) return base::Error("no protocol in the server URI " + uri);
    return base::Error("unsupported protocol in the server URI " + uri + " (the client takes tcp:// only)");
  }
  BrokerAddress out;
  // The user information ends at the last '@' before any path.
  if (const auto at = rest.substr(0, rest.find('/')).rfind('@'); at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (rest.empty()) return base::Error("malformed host in the server URI " + uri);
    const auto colon = info.find(':');
    out.user = info.substr(0, colon);
    if (colon != std::string::npos) out.password = info.substr(colon + 1);
  }
  std::string port_text;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return base::Error("malformed host in the server URI " + uri);
    out.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Error("malformed host in the server URI " + uri);
      port_text = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    out.host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  } else {
    out.host = rest;
  }
  if (out.host.empty() || out.host.find_first_of("/?#@[] ") != std::string::npos) {
    return base::Error("malformed host in the server URI " + uri);
  }
  if (!port_text.empty() || rest.back() == ':') {
    int port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return base::Error("malformed port in the server URI " + uri);
    }
    out.port = port;
  }
  return out;
}

void init_library() {
  static std::once_flag once;
  // The library's global state (its random source, its TLS set-up) is made
  // once per process and kept until the process ends.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// The library calls these from its C code: nothing may leave them by an
// exception.
struct MqttTransport::Callbacks {
  static MqttTransport& of(void* obj) { return *static_cast<MqttTransport*>(obj); }
  static void connect(mosquitto*, void* obj, int code) {
    guard("connect", [&] { of(obj).on_connected(code); });
  }
  static void disconnect(mosquitto*, void* obj, int code) {
    guard("disconnect", [&] { of(obj).on_disconnected(code); });
  }
  static void message(mosquitto*, void* obj, const mosquitto_message* m) {
    guard("message", [&] {
      // The client acknowledges a QoS 1 or 2 message itself, in the read.
      if (m->qos > 0) of(obj).read_acks_ = true;
      of(obj).on_message(m->topic, m->payload, m->payloadlen);
    });
  }
  static void subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    guard("subscribe", [&] { of(obj).on_subscribed(mid, count, granted); });
  }
  // The client tells its keep-alive only in its debug lines.
  static void log(mosquitto*, void* obj, int level, const char* line) {
    if (level != MOSQ_LOG_DEBUG || line == nullptr) return;
    const std::string_view text(line);
    if (ends_with(text, kPingSentLine)) {
      guard("log", [&] { of(obj).on_ping_sent(); });
    } else if (ends_with(text, kPingAnsweredLine)) {
      guard("log", [&] { of(obj).on_ping_answered(); });
    }
  }
  template <typename F>
  static void guard(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      base::logging::Error(fmt::format("<MqttAd> {} callback CRASHED with error :{}", what, e.what()));
    } catch (...) {
      base::logging::Error(fmt::format("<MqttAd> {} callback CRASHED with error :unknown fault", what));
    }
  }
};

void MqttTransport::ClientDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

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
      reconnect_delay_(options.min_reconnect_interval),
      inbound_(options.inbound_queue_depth) {
  // Client settings: MQTT 3.1.1, TCP_NODELAY on every connection, clean
  // session, user name and password as given, no last will, no persistence;
  // the transport's own network loop (no library thread).
  init_library();
  // The delivery thread runs whether or not a client can be made (a URI that
  // names no broker): its wake-up is what a stop ends its wait with.
  delivery_wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!delivery_wake_fd_) {
    create_error_ = base::Error("cannot make the delivery thread's wake-up: " + std::string(std::strerror(errno)));
  }
  auto address = parse_server_uri(server_uri_);
  if (!address) {
    create_error_ = address.error();
  } else if (!delivery_wake_fd_) {
    // create_error_ says why.
  } else {
    host_ = address->host;
    port_ = address->port;
    client_.reset(mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), clean_session_, this));
    if (!client_) {
      create_error_ = base::Error("cannot make the MQTT client: " + std::string(std::strerror(errno)));
    } else {
      mosquitto* c = client_.get();
      mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      mosquitto_int_option(c, MOSQ_OPT_TCP_NODELAY, 1);
      // Every publication is written at once (none waits inside the client
      // for an acknowledgement of an earlier one), so that what the client
      // has not written is only what the socket did not take.
      (void)mosquitto_max_inflight_messages_set(c, 0);
      // The configured credentials; failing those, the URI's own.
      std::string user = user_;
      std::string password = password_;
      if (user.empty() && password.empty()) {
        user = address->user.value_or(std::string());
        password = address->password.value_or(std::string());
      }
      if (!user.empty() || !password.empty()) {
        mosquitto_username_pw_set(c, user.empty() ? nullptr : user.c_str(),
                                  password.empty() ? nullptr : password.c_str());
      }
      mosquitto_connect_callback_set(c, &Callbacks::connect);
      mosquitto_disconnect_callback_set(c, &Callbacks::disconnect);
      mosquitto_message_callback_set(c, &Callbacks::message);
      mosquitto_subscribe_callback_set(c, &Callbacks::subscribe);
      mosquitto_log_callback_set(c, &Callbacks::log);
      wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (!wake_fd_) {
        create_error_ = base::Error("cannot make the network thread's wake-up: " + std::string(std::strerror(errno)));
        client_.reset();
      }
    }
  }
  if (client_) {
    network_thread_ =
        std::jthread([this](std::stop_token st) { base::RunGuarded("<MqttAd>", [&] { network_loop(st); }); });
  }
  delivery_thread_ =
      std::jthread([this](std::stop_token st) { base::RunGuarded("<MqttAd>", [&] { delivery_loop(st); }); });
}

MqttTransport::~MqttTransport() { Stop(); }

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& user, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options) {
  return std::make_unique<MqttTransport>(serverURI, clientID, user, password, cleanSession, subQos, pubQos, options);
}

base::Status MqttTransport::Start() { return Start(std::stop_token{}); }

base::Status MqttTransport::Start(std::stop_token stop) {
  // Client settings:
  //   automatic reconnection on, 1 s up to 10 minutes between attempts;
  //   keep-alive 30 s, answered within the ping time-out of 10 s; a pending
  //   write that makes no progress for the write time-out of 30 s costs the
  //   connection too;
  //   connect time-out 30 s; clean session, user name and password as given;
  //   MQTT 3.1.1; no last will. The inbound queue (depth 100) sits between
  //   the network thread and the delivery thread. The client does not resume
  //   subscriptions itself; the connected callback asks for them.
  base::logging::Info("<MqttAd> Connecting to MQTT broker ");
  if (create_error_) return *create_error_;
  {
    std::lock_guard lk(client_mu_);
    if (!client_ || stopping_) return base::Error("transport stopped");
    reconnecting_ = true;
  }

  // The loop's view of the client.
  class Client final : public ConnectingClient {
   public:
    Client(MqttTransport& t, const std::stop_token& stop) : t_(t), stop_(stop) {}
    bool Connected() override { return t_.IsConnected(); }
    // Begins an attempt, or follows the one in progress (the client's own):
    // a second attempt beside it would only replace its socket.
    base::Status BeginConnect() override {
      {
        std::lock_guard lk(t_.stop_mu_);
        connections_seen_ = t_.connections_;
      }
      std::lock_guard lk(t_.client_mu_);
      if (!t_.client_ || t_.stopping_) return base::Error("transport stopped");
      if (t_.connected_ || t_.attempt_pending_) {
        attempt_ = t_.attempt_;
        return {};
      }
      auto st = t_.begin_attempt();
      attempt_ = t_.attempt_;
      return st;
    }
    base::Result<bool> AwaitConnect(std::chrono::milliseconds d) override {
      std::unique_lock lk(t_.stop_mu_);
      t_.stop_cv_.wait_for(lk, stop_, d, [&] {
        return t_.stopped_ || t_.connections_ != connections_seen_ || t_.failed_attempt_ >= attempt_;
      });
      if (t_.connections_ != connections_seen_) return true;
      if (t_.failed_attempt_ >= attempt_) return base::Error(t_.failure_);
      return false;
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
    const std::stop_token& stop_;
    std::uint64_t attempt_ = 0;
    std::uint64_t connections_seen_ = 0;
  };
  Client client(*this, stop);
  return RunConnectLoop(client, ConnectSchedule{options_.start_fail_retry_count, options_.retry_sleep_unit,
                                                options_.connect_timeout + kConnectWaitSlack, server_uri_});
}

base::Status MqttTransport::begin_attempt() {
  ++attempt_;
  ++socket_generation_;
  // Closes what a previous attempt left, opens a new socket without waiting
  // for it (on a loopback broker the TCP connection is made at once) and
  // queues the CONNECT; the network thread takes it from there.
  const int rc = mosquitto_connect_async(client_.get(), host_.c_str(), port_,
                                         static_cast<int>(options_.keep_alive.count()));
  if (rc != MOSQ_ERR_SUCCESS) {
    base::Error err(mqtt_reason_text(rc));  // before anything else touches errno
    attempt_failed(err.text());
    return err;
  }
  if (options_.send_buffer_bytes > 0) {
    const int size = options_.send_buffer_bytes;
    const int fd = mosquitto_socket(client_.get());
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      base::logging::Debug(fmt::format("<MqttAd> cannot set the send buffer: {}", std::strerror(errno)));
    }
  }
  wake_network_thread();  // to watch the new socket
  wake(delivery_wake_fd_.get());
  attempt_pending_ = true;
  attempt_deadline_ = Clock::now() + options_.connect_timeout;
  return {};
}

void MqttTransport::attempt_failed(const std::string& reason) {
  attempt_pending_ = false;
  {
    std::lock_guard lk(stop_mu_);
    failed_attempt_ = attempt_;
    failure_ = reason;
  }
  stop_cv_.notify_all();
  schedule_reconnect();
}

void MqttTransport::schedule_reconnect() {
  if (!reconnecting_ || stopping_) return;
  next_attempt_ = Clock::now() + reconnect_delay_;
  wake_network_thread();  // the delivery thread may have seen the loss
  reconnect_delay_ = std::min<std::chrono::milliseconds>(reconnect_delay_ * 2, options_.max_reconnect_interval);
}

void MqttTransport::wake(int fd) {
  const std::uint64_t one = 1;
  // A full counter already wakes its reader.
  (void)!::write(fd, &one, sizeof one);
}

void MqttTransport::wake_network_thread() const { wake(wake_fd_.get()); }

void MqttTransport::wake_if_write_pending() {
  // What the call could not write at once (a full socket buffer) is the
  // network thread's to finish, when the socket takes more.
  if (mosquitto_want_write(client_.get())) wake_network_thread();
}

bool MqttTransport::holding_back() const {
  return held_count_.load() > 0 || (inbound_.capacity() > 0 && inbound_.size() >= inbound_.capacity());
}

void MqttTransport::refill_inbound() {
  // In order, behind what the queue holds; a marker is never posted while
  // anything waits here.
  while (!held_.empty() && inbound_.TryPush(held_.front())) held_.pop_front();
  held_count_ = held_.size();
}

MqttTransport::Clock::time_point MqttTransport::next_due() const {
  auto at = Clock::time_point::max();
  if (attempt_pending_) at = std::min(at, attempt_deadline_);
  if (!connected_ && !attempt_pending_ && reconnecting_ && !stopping_) at = std::min(at, next_attempt_);
  if (connected_) {
    if (ping_deadline_ != Clock::time_point::max()) {
      at = std::min(at, ping_deadline_);
    } else if (options_.keep_alive.count() > 0) {
      at = std::min(at, std::min(last_out_, last_in_) + options_.keep_alive);
    }
    at = std::min(at, write_deadline_);
  }
  return at;
}

void MqttTransport::watch_connection(Clock::time_point now) {
  mosquitto* c = client_.get();
  const int fd = mosquitto_socket(c);
  if (ping_deadline_ != Clock::time_point::max() && now >= ping_deadline_) {
    if (heard_since_check_ || unread_bytes(fd) > 0) {
      // The broker talks, or its bytes wait unread while the adapter holds
      // back: the answer stands behind them. Its own choice not to read
      // never costs the connection; the socket is read until the answer.
      heard_since_check_ = false;
      reading_for_answer_ = true;
      ping_deadline_ = now + options_.ping_timeout;
    } else {
      give_up_connection("no answer to keep-alive within " + seconds_text(options_.ping_timeout) + " s");
      return;
    }
  }
  if (write_deadline_ != Clock::time_point::max() && now >= write_deadline_) {
    write_deadline_ = Clock::time_point::max();
    if (mosquitto_want_write(c)) {
      give_up_connection("nothing could be written for " + seconds_text(options_.write_timeout) + " s");
      return;
    }
  }
  if (options_.keep_alive.count() > 0 && !ping_outstanding_ &&
      now >= std::min(last_out_, last_in_) + options_.keep_alive) {
    // The keep-alive is due: the client sends it (on_ping_sent). It reckons
    // from then, answered or not.
    mosquitto_loop_misc(c);
    if (!connected_) return;  // the client gave the connection up itself
    last_out_ = last_in_ = Clock::now();
  }
}

void MqttTransport::on_ping_sent() {
  ping_outstanding_ = true;
  heard_since_check_ = false;
  ping_deadline_ = Clock::now() + options_.ping_timeout;
}

void MqttTransport::on_ping_answered() {
  ping_outstanding_ = false;
  reading_for_answer_ = false;
  ping_deadline_ = Clock::time_point::max();
}

void MqttTransport::give_up_connection(const std::string& reason) {
  mosquitto* c = client_.get();
  const int fd = mosquitto_socket(c);
  if (fd < 0) return;
  loss_reason_ = reason;
  // Both ways closed: the client's next read or write fails and it ends the
  // connection (on_disconnected); what the broker had sent is read first.
  ::shutdown(fd, SHUT_RDWR);
  if (mosquitto_want_write(c)) mosquitto_loop_write(c, 1);
  for (int i = 0; i < kReadsToClose && connected_ && mosquitto_socket(c) >= 0; ++i) mosquitto_loop_read(c, 1);
}

void MqttTransport::network_loop(std::stop_token stop) {
  for (;;) {
    int fd = -1;
    bool want_write = false;
    bool holding = false;
    bool reading_for_answer = false;
    std::uint64_t generation = 0;
    int timeout_ms = -1;
    {
      std::lock_guard lk(client_mu_);
      if (stop.stop_requested() || !client_) return;
      const auto now = Clock::now();
      if (attempt_pending_ && now >= attempt_deadline_) {
        // The broker took the connection (or not even that) and never
        // answered the CONNECT: the attempt fails; the next one replaces
        // its socket.
        attempt_failed("connect timed out");
      }
      if (!connected_ && !attempt_pending_ && reconnecting_ && !stopping_ && now >= next_attempt_) {
        next_attempt_ = Clock::time_point::max();
        (void)begin_attempt();  // a failure is recorded and the next one scheduled
      }
      if (connected_) watch_connection(now);
      if (connected_) send_kept();
      fd = mosquitto_socket(client_.get());
      want_write = fd >= 0 && mosquitto_want_write(client_.get());
      // A pending write gets the write time-out from when it was first
      // seen, or from its last progress.
      if (!want_write) {
        write_deadline_ = Clock::time_point::max();
      } else if (write_deadline_ == Clock::time_point::max() && connected_) {
        write_deadline_ = now + options_.write_timeout;
      }
      holding = holding_back();
      reading_for_answer = reading_for_answer_;
      network_held_back_ = holding;
      generation = socket_generation_;
      if (const auto wake_at = next_due(); wake_at != Clock::time_point::max()) {
        // Rounded up, so that the wake-up is never early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kLongestSleep.count()));
      }
    }
    // While the delivery thread watches the connection for what comes, this
    // thread leaves the reading to it (two readers woken by one message would
    // only meet at the lock); while the inbound queue is full, nobody reads.
    const bool reads = !holding || reading_for_answer;
    const short events =
        static_cast<short>((delivery_watching_.load() || !reads ? 0 : POLLIN) | (want_write ? POLLOUT : 0));
    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {fd, events, 0}};
    // With nothing due (timeout -1) this waits for a wake-up: work from
    // another thread, or the stop.
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) continue;  // something is due, or a signal
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }
    if (fd < 0 || fds[1].revents == 0) continue;
    std::lock_guard lk(client_mu_);
    // Another thread began an attempt meanwhile: what poll saw was the old
    // socket's.
    if (!client_ || socket_generation_ != generation) continue;
    if ((fds[1].revents & POLLOUT) && mosquitto_want_write(client_.get())) {
      // The socket took more: the pending write makes progress.
      mosquitto_loop_write(client_.get(), 1);
      last_out_ = Clock::now();
      write_deadline_ = Clock::time_point::max();
    }
    // A closed or failed socket is read even while holding back: the client
    // learns of the end only by reading.
    if (((fds[1].revents & POLLIN) && reads) || (fds[1].revents & (POLLHUP | POLLERR))) read_connection();
  }
}

void MqttTransport::Stop() {
  {
    std::lock_guard lk(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  bool disconnecting = false;
  {
    std::lock_guard lk(client_mu_);
    stopping_ = true;
    if (client_ && connected_) {
      // The DISCONNECT goes behind what is queued; once it is written the
      // client closes the connection.
      disconnecting = mosquitto_disconnect(client_.get()) == MOSQ_ERR_SUCCESS;
      wake_if_write_pending();
    }
  }
  if (disconnecting) {
    // Outstanding writes get the disconnect time-out.
    std::unique_lock lk(stop_mu_);
    stop_cv_.wait_for(lk, options_.disconnect_timeout, [&] { return !connected_flag_.load(); });
  }
  if (network_thread_.joinable()) {
    network_thread_.request_stop();
    wake_network_thread();
    network_thread_.join();
  }
  {
    // Closes whatever an attempt or the connection left; no callback comes
    // after this.
    std::lock_guard lk(client_mu_);
    client_.reset();
    connected_ = false;
    connected_flag_ = false;
    kept_.clear();
    held_.clear();
    held_count_ = 0;
  }
  {
    // Nobody waits for an answer that can no longer come.
    std::lock_guard lk(subs_mu_);
    for (auto& [mid, p] : pending_subs_) {
      if (!p.done) {
        p.done = true;
        p.error = "transport stopped";
      }
    }
  }
  subs_cv_.notify_all();
  delivery_thread_.request_stop();
  inbound_.Close();
  if (delivery_wake_fd_) wake(delivery_wake_fd_.get());
  if (delivery_thread_.joinable()) delivery_thread_.join();
}

bool MqttTransport::IsConnected() const { return connected_flag_.load(); }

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

base::Status MqttTransport::Subscribe(const std::string& topic) {
  if (is_blank(topic)) return {};
  std::lock_guard lk(sub_mu_);
  std::string full = prefixed(topic);
  base::logging::Debug("<MqttAd> Subscribing to topic:" + full);
  auto fail = [](base::Error err) {
    base::logging::Error("<MqttAd> Can't subscribe. Error :" + err.text());
    return err;
  };
  if (create_error_) return fail(*create_error_);
  {
    // Wanted before the broker is asked: should this request fail (the
    // broker away, or not answering), the next connection's re-subscription
    // still makes it, so a broker that comes and goes never leaves a topic
    // unsubscribed for good.
    std::lock_guard data(subs_mu_);
    wanted_[full] = sub_qos_;
  }
  int mid = 0;
  {
    std::lock_guard client(client_mu_);
    int rc = MOSQ_ERR_NO_CONN;
    if (!client_ || stopping_) return fail(base::Error("transport stopped"));
    if (connected_) rc = mosquitto_subscribe(client_.get(), &mid, full.c_str(), sub_qos_);
    if (rc != MOSQ_ERR_SUCCESS) return fail(base::Error(mqtt_reason_text(rc)));
    last_out_ = Clock::now();
    wake_if_write_pending();
    // Entered before the lock goes: the answer needs it to be delivered.
    std::lock_guard data(subs_mu_);
    pending_subs_[mid] = PendingSubscription{{full}, false, false, std::nullopt};
  }
  std::unique_lock data(subs_mu_);
  const bool answered =
      subs_cv_.wait_for(data, options_.subscribe_timeout, [&] { return pending_subs_[mid].done; });
  const PendingSubscription outcome = std::move(pending_subs_[mid]);
  pending_subs_.erase(mid);
  if (!answered) {
    data.unlock();
    base::logging::Error("<MqttAd> Subscribe operation timed out");
    return base::Error("subscribe timed out");
  }
  if (outcome.error) {
    data.unlock();
    return fail(base::Error(*outcome.error));
  }
  subs_[full] = sub_qos_;
  return {};
}

base::Status MqttTransport::publish_bytes(const std::string& topic, std::string payload) {
  // A topic the broker refuses would cost the connection, and every message
  // until the reconnect with it.
  if (auto st = CheckPublishTopic(topic); !st) return st;
  base::logging::Trace("<MqttAd> Publishing msg to topic:" + topic);
  if (create_error_) return *create_error_;
  if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  }
  std::lock_guard lk(client_mu_);
  // A stopped transport never connects again: nothing is kept for it.
  if (!client_ || stopping_) return base::Error("transport stopped");
  // Kept while the broker is away, and while the connection has not taken
  // what was written before: a broker that stops reading holds no more than
  // the socket and the bounded buffer.
  if (!connected_ || !kept_.empty() || mosquitto_want_write(client_.get())) {
    keep_publication(topic, std::move(payload));
    if (connected_) wake_network_thread();
    return {};
  }
  // Written to the socket here, on the caller's thread; not waited for: the
  // sender is never held up by the broker.
  const int rc = mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), pub_qos_, false);
  last_out_ = Clock::now();
  wake_if_write_pending();
  if (rc == MOSQ_ERR_SUCCESS) return {};
  // The connection broke under the write; the network thread has not seen it
  // yet. A QoS 1 publication stays with the client, which sends it again on
  // the next connection.
  if (pub_qos_ > 0 && (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)) return {};
  return base::Error(mqtt_reason_text(rc));
}

void MqttTransport::keep_publication(std::string topic, std::string payload) {
  // Past the bound the oldest kept publication goes.
  const std::size_t bound = static_cast<std::size_t>(std::max(options_.max_buffered_messages, 0));
  if (kept_.size() >= bound) {
    base::logging::Warn(fmt::format("<MqttAd> Publication buffer is full ({} messages), the oldest kept publication "
                              "is dropped",
                              options_.max_buffered_messages));
    if (!kept_.empty()) kept_.pop_front();
    if (bound == 0) return;
  }
  kept_.emplace_back(std::move(topic), std::move(payload));
}

base::Status MqttTransport::Publish(Address& addr, QuibMessage& msg) {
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
    base::logging::Trace("<MqttAd> Publish - unknown binary payload :" + addr.PayloadType);
  }
  return publish_bytes(prefixed(addr.Serialize()), std::move(payload));
}

base::Status MqttTransport::PublishToTopic(const std::string& topic, QuibMessage& msg) {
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

// ---- connection callbacks (network thread, client_mu_ held) ----

void MqttTransport::on_connected(int code) {
  if (code != 0) {
    // Refused by the broker; the client closes the connection next.
    attempt_failed(mosquitto_connack_string(code));
    return;
  }
  connected_ = true;
  connected_flag_ = true;
  attempt_pending_ = false;
  reconnect_delay_ = options_.min_reconnect_interval;
  next_attempt_ = Clock::time_point::max();
  // The connection's clock starts: the CONNECT went out, its answer came.
  last_out_ = last_in_ = Clock::now();
  ping_deadline_ = write_deadline_ = Clock::time_point::max();
  ping_outstanding_ = reading_for_answer_ = heard_since_check_ = false;
  loss_reason_.reset();
  // The network thread sleeps until the attempt's deadline; the keep-alive
  // may come sooner.
  wake_network_thread();
  {
    // Wakes a start that sleeps between attempts or waits for one.
    std::lock_guard lk(stop_mu_);
    ++connections_;
  }
  stop_cv_.notify_all();
  base::logging::Info("<MqttAd> Connection established with MQTT broker .");
  resubscribe();
  // What was kept while away goes out behind the subscription, in order,
  // once the library has left its callback (send_kept).
  send_kept_ = true;
}

void MqttTransport::read_connection() {
  // Whether the broker sent anything (the answer to a keep-alive has no
  // callback of its own); nothing at all is the connection's end.
  const bool heard = unread_bytes(mosquitto_socket(client_.get())) > 0;
  read_acks_ = false;
  mosquitto_loop_read(client_.get(), 1);
  const auto now = Clock::now();
  if (heard) {
    last_in_ = now;
    heard_since_check_ = true;
  }
  // The client wrote its acknowledgements in the read (or its answer to the
  // broker's own QoS 2 steps).
  if (read_acks_ || pub_qos_ > 1) last_out_ = now;
  if (send_kept_ && connected_) {
    send_kept();
    // What the socket did not take is the network thread's to finish.
    wake_if_write_pending();
  }
  send_kept_ = false;
  if (mosquitto_socket(client_.get()) >= 0 && mosquitto_want_write(client_.get())) {
    mosquitto_loop_write(client_.get(), 1);
    last_out_ = Clock::now();
  }
}

void MqttTransport::send_kept() {
  // In order, as long as the connection takes them: once the socket is
  // full, the rest waits for it to drain.
  mosquitto* c = client_.get();
  while (!kept_.empty() && connected_ && !mosquitto_want_write(c)) {
    auto& [topic, payload] = kept_.front();
    const int rc = mosquitto_publish(c, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     pub_qos_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      base::logging::Error("<MqttAd> A kept publication could not be sent. Error :" + mqtt_reason_text(rc));
    }
    kept_.pop_front();
    last_out_ = Clock::now();
  }
}

void MqttTransport::on_disconnected(int code) {
  const bool was_connected = connected_;
  connected_ = false;
  connected_flag_ = false;
  ping_deadline_ = write_deadline_ = Clock::time_point::max();
  ping_outstanding_ = reading_for_answer_ = heard_since_check_ = false;
  const std::optional<std::string> given_up = std::exchange(loss_reason_, std::nullopt);
  {
    // A subscription asked for on this connection gets no answer now; the
    // next connection's re-subscription makes it.
    std::lock_guard lk(subs_mu_);
    for (auto& [mid, p] : pending_subs_) {
      if (!p.done) {
        p.done = true;
        p.error = mosquitto_strerror(MOSQ_ERR_CONN_LOST);
      }
    }
  }
  subs_cv_.notify_all();
  {
    // A Stop waits for the connection to close; taking the lock orders this
    // notification after its test of the flag.
    std::lock_guard lk(stop_mu_);
  }
  stop_cv_.notify_all();
  if (stopping_) return;
  const std::string reason = given_up ? *given_up : mqtt_reason_text(code);
  if (was_connected) {
    base::logging::Error("<MqttAd> Connection lost with MQTT broker . Error : " + reason);
    schedule_reconnect();
  } else if (attempt_pending_) {
    attempt_failed(reason);
  }
}

void MqttTransport::resubscribe() {
  // Asks for every wanted topic at once and returns; the answer confirms
  // them or the failure is logged. A Subscribe running meanwhile recorded its
  // topic as wanted before asking for it itself, so whichever comes second,
  // the topic is asked for on this connection or the next.
  std::vector<std::string> topics;
  {
    std::lock_guard lk(subs_mu_);
    for (const auto& [topic, q] : wanted_) topics.push_back(topic);
  }
  if (topics.empty()) return;
  // The library's signature asks for writable strings; it only reads them.
  std::vector<char*> filters;
  for (auto& t : topics) filters.push_back(t.data());
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(client_.get(), &mid, static_cast<int>(filters.size()), filters.data(),
                                              sub_qos_, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Without the tag: this line is the re-subscription's, not Subscribe's.
    base::logging::Error("Can't subscribe. Error :" + mqtt_reason_text(rc));
    return;
  }
  std::lock_guard lk(subs_mu_);
  pending_subs_[mid] = PendingSubscription{std::move(topics), true, false, std::nullopt};
}

void MqttTransport::on_subscribed(int mid, int count, const int* granted) {
  std::lock_guard lk(subs_mu_);
  auto it = pending_subs_.find(mid);
  if (it == pending_subs_.end()) return;  // given up already
  PendingSubscription& p = it->second;
  std::optional<std::string> refused;
  for (std::size_t i = 0; i < p.topics.size(); ++i) {
    // A topic the broker refused (0x80), or that its answer leaves out.
    const bool ok = static_cast<int>(i) < count && granted[i] >= 0 && granted[i] <= 2;
    if (!ok) {
      refused = "the broker refused the subscription to " + p.topics[i];
    } else if (p.resubscription) {
      subs_[p.topics[i]] = sub_qos_;
    }
  }
  if (p.resubscription) {
    if (refused) base::logging::Error("Can't subscribe. Error :" + *refused);
    pending_subs_.erase(it);
    return;
  }
  p.done = true;
  p.error = refused;
  subs_cv_.notify_all();
}

// ---- inbound delivery ----

void MqttTransport::on_message(const char* topic, const void* payload, int length) {
  // Never blocks the thread that reads, and never loses a message: one that
  // finds the queue full waits beyond it, and nobody reads the socket until
  // there is room again. An empty topic, which no broker should send, would
  // stand for a marker.
  if (topic == nullptr || *topic == '\0') {
    base::logging::Warn("<MqttAd> A message without a topic, dropped");
    return;
  }
  std::pair<std::string, std::string> item(
      topic, std::string(static_cast<const char*>(payload), static_cast<std::size_t>(std::max(length, 0))));
  if (held_.empty() && inbound_.TryPush(item)) {
    // Read by the network thread: the delivery thread may be asleep in its
    // poll, on a socket that has nothing more to read.
    if (t_delivering != this) wake(delivery_wake_fd_.get());
    return;
  }
  if (inbound_.closed()) return;
  held_.push_back(std::move(item));
  held_count_ = held_.size();
}

void MqttTransport::delivery_loop(std::stop_token stop) {
  t_delivering = this;
  while (!stop.stop_requested()) {
    if (auto item = inbound_.TryPop()) {
      if (held_count_.load() > 0) {
        std::lock_guard lk(client_mu_);
        refill_inbound();
      }
      // Room again: the network thread reads on.
      if (network_held_back_.load() && !holding_back()) {
        network_held_back_ = false;
        wake_network_thread();
      }
      if (item->first.empty()) {
        run_marker();
      } else {
        deliver(item->first, item->second, stop);
      }
      continue;
    }
    if (inbound_.closed()) return;
    // Nothing queued: this thread watches the connection too, beside the
    // network thread, so that a message it reads itself is delivered at once,
    // without a hand-over between threads. While it delivers, the network
    // thread reads on and queues; it wakes this thread for what it queued.
    int fd = -1;
    std::uint64_t generation = 0;
    {
      std::lock_guard lk(client_mu_);
      if (client_) {
        fd = mosquitto_socket(client_.get());
        generation = socket_generation_;
      }
    }
    pollfd fds[2] = {{delivery_wake_fd_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    // Waits for a message (queued or on the socket), a new socket or the
    // stop: each of them writes the wake-up descriptor. Without one (the
    // system had no descriptor to give) it looks again every 100 ms.
    delivery_watching_ = fd >= 0;
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, delivery_wake_fd_ ? -1 : 100);
    delivery_watching_ = false;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(delivery_wake_fd_.get(), &count, sizeof count);
    }
    if (fd < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::lock_guard lk(client_mu_);
    if (!client_ || socket_generation_ != generation) continue;
    read_connection();
  }
}

bool MqttTransport::PostToDeliveryThread(std::function<void()> marker) {
  // The marker is queued before its entry and markers_mu_ is not held while
  // the entry is pushed, so that the delivery thread, woken by the push,
  // never waits for the lock. Posts are taken one at a time: a marker whose
  // entry did not fit is still the last one.
  std::lock_guard post(post_mu_);
  // Messages waiting beyond the queue came before this marker: it would
  // overtake them.
  if (held_count_.load() > 0) return false;
  {
    std::lock_guard lk(markers_mu_);
    markers_.push_back(std::move(marker));
  }
  if (inbound_.TryPush({std::string(), std::string()})) {
    if (t_delivering != this) wake(delivery_wake_fd_.get());
    return true;
  }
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
    base::logging::Error(std::string("<MqttAd> Filter CRASHED with error :") + e.what());
  } catch (...) {
    base::logging::Error("<MqttAd> Filter CRASHED with error :unknown fault");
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
    base::logging::Trace("<MqttAd> New msg from TOPIC: " + topic);
    std::string bus_topic = topic;
    bool has_prefix;
    {
      std::shared_lock lk(prefix_mu_);
      has_prefix = !is_blank(global_prefix_);
    }
    if (has_prefix) bus_topic = DetachGlobalPrefixFromTopic(topic).topic;

    auto addr = NewAddressFromString(bus_topic);
    if (!addr) {
      base::logging::Error("<MqttAd> Error processing address :" + addr.error().text());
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
      base::logging::Trace("<MqttAd> Unknown binary payload :" + addr->PayloadType);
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
        if (slot.active) base::RunStep("<MqttAd>", [&] { slot.fn(env); });
      } else if (!offer(*consumer.queue, env, stop) && !consumer.queue->closed() && !stop.stop_requested()) {
        base::logging::Info("<MqttAd> Channel is not read for " + seconds_text(options_.receive_ch_timeout));
      }
      if (stop.stop_requested()) return;
    }
  } catch (const std::exception& e) {
    base::logging::Error(std::string("<MqttAd> onMessage CRASHED with error :") + e.what());
  } catch (...) {
    base::logging::Error("<MqttAd> onMessage CRASHED with error :unknown fault");
  }
}

}  // namespace bus
