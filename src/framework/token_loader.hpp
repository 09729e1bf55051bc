#pragma once
// The hub token loader: asks the hub's cloud bridge service, over the bus,
// for the hub's access token. It opens an MQTT connection of its own for the
// request and closes it before LoadToken returns.
//
//   token::TokenLoaderConfig cfg;
//   cfg.ResourceName = "adax";
//   cfg.ServerURI = uri;
//   cfg.ClientID = clientID;        // connects as clientID + "_hub_token_loader"
//   cfg.RetryDelay = std::chrono::seconds(10);
//   auto tok = token::NewTokenLoader(cfg)->LoadToken();
//
// The request ("cmd.clbridge.get_auth_token") goes to the bridge's command
// topic with "resp_to" set to the app's response topic; every attempt sends
// the same message, so a late reply to an earlier attempt is still accepted.
// Each attempt is logged at info level ("token loader: asking the cloud
// bridge for the hub token"), so the log counts the requests the bridge got.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "bus/mqtt_transport.hpp"

namespace bus {
class SyncClient;
}

namespace token {

inline constexpr char kClientIDSuffix[] = "_hub_token_loader";
inline constexpr char kDefaultServerURI[] = "tcp://localhost:1883";
inline constexpr std::int32_t kDefaultAttempts = 7;
inline constexpr std::chrono::nanoseconds kDefaultRetryDelay = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultRequestTimeout = std::chrono::seconds(5);

// The bridge's command topic.
inline constexpr char kBridgeTopic[] = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
// The response topic; "{}" takes the resource name.
inline constexpr char kResponseTopicFormat[] = "pt:j1/mt:rsp/rt:app/rn:{}/ad:1";
inline constexpr char kRequestType[] = "cmd.clbridge.get_auth_token";
inline constexpr char kReportType[] = "evt.clbridge.auth_token_report";
inline constexpr char kBridgeService[] = "clbridge";

struct TokenLoaderConfig {
  std::string ResourceName;            // no default
  std::string ServerURI;               // default "tcp://localhost:1883"
  std::string Username;                // no default
  std::string Password;                // no default
  std::string ClientID;                // default: the resource name
  std::int32_t Attempts = 0;           // default 7
  std::chrono::nanoseconds RetryDelay{0};  // default 30 s; zero only when exactly zero

  // How long one attempt waits for the reply; default 5 s.
  std::chrono::nanoseconds RequestTimeout{0};
  // Whether the retry line and the retry delay follow the last failed
  // attempt too (they do at the start; a later request for a fresh token,
  // paced by its caller, returns at once).
  bool PauseAfterLastAttempt = true;
  // Connection settings of the loader's transport (retry schedule of Start).
  bus::MqttTransportOptions Transport;
};

// Gives every empty or zero field its default, then appends
// "_hub_token_loader" to the client id.
void setDefaults(TokenLoaderConfig& cfg);

class TokenLoader {
 public:
  // `cfg` must have had its defaults applied (NewTokenLoader does that).
  explicit TokenLoader(TokenLoaderConfig cfg) : cfg_(std::move(cfg)) {}

  // The hub token, or an error whose text begins "token loader: ". The
  // second form gives up as soon as `stop` is requested (while connecting,
  // while waiting for the bridge or between attempts).
  base::Result<std::string> LoadToken() const;
  base::Result<std::string> LoadToken(std::stop_token stop) const;

  const TokenLoaderConfig& Config() const { return cfg_; }

 private:
  base::Result<std::string> request_token(bus::SyncClient& client, const std::stop_token& stop) const;

  TokenLoaderConfig cfg_;
};

std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig cfg);

// A duration as text in the usual short form: "0s", "500ms", "1.5s", "10s",
// "1m30s", "2h0m0s", "1.5µs", "100ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace token
