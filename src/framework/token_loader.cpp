/*
 * Fetches the hub's access token with one request and reply over a short-lived MQTT connection,
 * and renders durations for its log text. NewTokenLoader fills in the configuration and builds the
 * loader. LoadToken then connects, hands a synchronous client to request_token, and disconnects
 * whatever the outcome. request_token subscribes, repeats the request until a reply comes, the
 * attempts run out or a stop is requested, and only then checks the reply's type and value.
 */
#include "framework/token_loader.hpp"

#include <fmt/format.h>


#include "base/logger.hpp"
#include "base/stop_wait.hpp"
#include "bus/message.hpp"
#include "bus/sync_client.hpp"

namespace token {

namespace {

// The digits of `v` below 10^prec as a fraction ".5", ".25", without
// trailing zeros; empty when they are all zero.
std::string fraction(std::uint64_t v, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  // Filled from the right at a fixed width, so leading zeros survive: 50 with prec 3 gives "050",
  // then ".05".
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  auto last = digits.find_last_not_of('0');
  if (last == std::string::npos) return {};
  return "." + digits.substr(0, last + 1);
}

std::uint64_t pow10(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

// Peels units off from the smallest up, prepending each larger one. 90 s leaves "30s" with 1
// minute over, giving "1m30s"; 2 h gives "2h0m0s", since smaller units stay even when zero.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const std::string sign = n < 0 ? "-" : "";
  // Magnitude without overflow for the most negative value.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit.
    if (u < 1'000ULL) return sign + std::to_string(u) + "ns";
    // 1,500,000 ns takes prec 6: the remainder 500000 becomes ".5" and the quotient 1, giving
    // "1.5ms".
    const int prec = u < 1'000'000ULL ? 3 : 6;
    const char* unit = u < 1'000'000ULL ? "\u00b5s" : "ms";
    std::string frac = fraction(u % pow10(prec), prec);
    return sign + std::to_string(u / pow10(prec)) + frac + unit;
  }

  std::string out = fraction(u % 1'000'000'000ULL, 9) + "s";
  u /= 1'000'000'000ULL;
  out = std::to_string(u % 60) + out;
  u /= 60;
  if (u > 0) {
    out = std::to_string(u % 60) + "m" + out;
    u /= 60;
    if (u > 0) out = std::to_string(u) + "h" + out;
  }
  return sign + out;
}

// Call it once per configuration: a second call would append the suffix again. The suffix goes on
// last, so it also lands on a client id taken from the resource name.
void setDefaults(TokenLoaderConfig& cfg) {
  if (cfg.ServerURI.empty()) cfg.ServerURI = kDefaultServerURI;
  if (cfg.ClientID.empty()) cfg.ClientID = cfg.ResourceName;
  // Only zero means unset; a negative count passes through and LoadToken refuses it.
  if (cfg.Attempts == 0) cfg.Attempts = kDefaultAttempts;
  if (cfg.RetryDelay == std::chrono::nanoseconds::zero()) cfg.RetryDelay = kDefaultRetryDelay;
  if (cfg.RequestTimeout == std::chrono::nanoseconds::zero()) cfg.RequestTimeout = kDefaultRequestTimeout;
  cfg.ClientID += kClientIDSuffix;
}

// Works on its own copy, so the caller's configuration never gains the suffix and can be reused.
std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig cfg) {
  setDefaults(cfg);
  return std::make_unique<TokenLoader>(std::move(cfg));
}

// A default-constructed stop token can never be triggered, so this form ends only with a result or
// an error.
base::Result<std::string> TokenLoader::LoadToken() const { return LoadToken(std::stop_token{}); }

base::Result<std::string> TokenLoader::LoadToken(std::stop_token stop) const {
  if (cfg_.Attempts < 1) {
    // Not made by the adapter; nothing to try, so nothing is connected.
    return base::Error::Format("token loader: failed to retrieve hub token: no attempts allowed (attempts {})",
                              cfg_.Attempts);
  }

  auto transport = bus::NewMqttTransport(cfg_.ServerURI, cfg_.ClientID, cfg_.Username, cfg_.Password,
                                         /*cleanSession=*/true, /*subQos=*/1, /*pubQos=*/1, cfg_.Transport);
  if (auto st = transport->Start(stop); !st) {
    return base::Error::Wrap(st.error(), "token loader: failed to start MQTT");
  }
  transport->SetDefaultSource(cfg_.ResourceName);
  // Declared after the transport it refers to, so it is destroyed first.
  auto client = bus::NewSyncClient(*transport);

  auto result = request_token(*client, stop);

  // Every way out after a successful start ends here; the client holds
  // nothing between requests.
  transport->Stop();
  return result;
}

base::Result<std::string> TokenLoader::request_token(bus::SyncClient& client, const std::stop_token& stop) const {
  const std::string response_topic = fmt::format(kResponseTopicFormat, cfg_.ResourceName);
  // Subscribed before the first send, so that a quick reply finds the subscription in place.
  client.AddSubscription(response_topic);

  // One message for every attempt: a late reply to an earlier attempt
  // carries the same correlation id and is accepted.
  bus::QuibMessage request = bus::NewMessage(kRequestType, kBridgeService, "string", std::string());
  request.ResponseToTopic = response_topic;

  // Rounds toward zero: a timeout under one millisecond becomes 0.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.RequestTimeout);
  std::shared_ptr<const bus::QuibMessage> reply;
  std::optional<base::Error> last_error;
  for (std::int32_t attempt = 0; attempt < cfg_.Attempts; ++attempt) {
    base::logging::Info(fmt::format("token loader: asking the cloud bridge for the hub token (attempt {} of {})",
                              attempt + 1, cfg_.Attempts));
    auto r = client.SendQuibFor(kBridgeTopic, request, timeout, stop);
    // A successful call that carries a null message counts as a failed attempt.
    if (r.ok() && *r) {
      reply = *r;
      break;
    }
    last_error = r.ok() ? base::Error("empty reply") : r.error();
    if (stop.stop_requested()) break;
    // With 7 attempts and the flag set there are 7 pauses, without it 6.
    if (!cfg_.PauseAfterLastAttempt && attempt + 1 == cfg_.Attempts) break;
    base::logging::Error("token loader: CloudBridge is not responding, retrying in " + FormatDuration(cfg_.RetryDelay) +
                   "...");
    // The retry delay, cut short by a stop request.
    if (base::SleepFor(stop, cfg_.RetryDelay)) break;
  }

  if (!reply) {
    // The error is set here: LoadToken guarantees at least one attempt, and each attempt without a
    // reply stores one.
    return base::Error::Wrap(*last_error, "token loader: failed to retrieve hub token");
  }
  // A reply of another type ends the load at once; the remaining attempts are not used.
  if (reply->Type != kReportType) {
    return base::Error::Format("token loader: wrong message type receiced, expected {}, got {}", kReportType,
                              reply->Type);
  }
  auto value = reply->GetStringValue();
  if (!value) {
    return base::Error::Wrap(value.error(), "token loader: wrong message format");
  }
  return *value;
}

}  // namespace token
