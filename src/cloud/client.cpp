/*
 * Speaks JSON over HTTP to two APIs, each call going through the same steps: build the body, ask
 * the API's pace gate, send, turn a status outside 2xx into an error, parse the answer. Partner
 * calls go through send_partner, which adds the hub token, has a refused one renewed and reports
 * the outcome to the link health. GetUsers sends directly with the caller's token, so it touches
 * neither. The gates close in status_failure and are read in paced, so one call's failure holds
 * back later calls to the same API.
 */
#include "cloud/client.hpp"

#include <fmt/format.h>

#include "base/logger.hpp"

namespace cloud {

namespace {

// Integer division keeps the hundreds digit: 204 gives 2 and passes, 304 gives 3 and fails.
bool status_ok(std::int32_t status) { return status / 100 == 2; }

// Asked before a request or response is rendered, so the text is built only when the level is
// exactly kTrace.
bool tracing() { return base::logging::GetLevel() == base::logging::Level::kTrace; }

// What the partner proxy answers a hub token it does not take.
bool token_refused(std::int32_t status) { return status == 401 || status == 403; }

LinkHealth::Options health_options(const Client::Options& options) {
  LinkHealth::Options health = options.health;
  // With both clocks empty this stays empty, and the default is left to LinkHealth.
  if (!health.now) health.now = options.now;
  return health;
}

// The start of an answer body for an error text: at most `limit` bytes, cut
// before a UTF-8 sequence rather than inside it, and marked when cut.
std::string quoted_body(const http::Response& response, std::size_t limit) {
  // An error body is stored only up to a cap while body_bytes counts all that arrived, so the
  // larger of the two is the real length. A short stored body can thus still be marked as cut.
  const std::size_t total = std::max(response.body_bytes, response.body.size());
  if (total <= limit && response.body.size() <= limit) return response.body;
  std::size_t end = std::min(limit, response.body.size());
  // Steps back while the first byte left out is a continuation byte (10xxxxxx). With limit 512 and
  // a two-byte character at 511 and 512, end becomes 511 and the whole character is dropped. Three
  // steps suffice, since a UTF-8 sequence has at most three continuation bytes; the bound also
  // stops a run of invalid bytes from eating the quote.
  for (std::size_t back = 0; back < 3 && end > 0 && end < response.body.size() &&
                             (static_cast<unsigned char>(response.body[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  return fmt::format("{}... [cut, {} bytes in all]", std::string_view(response.body).substr(0, end), total);
}

}  // namespace

// token_fetch is moved out of options before health_options reads them; that is harmless only
// because health_options uses just health and now. Members are initialised in the order the class
// declares them.
Client::Client(std::string access_token, std::chrono::milliseconds timeout, std::string users_url,
               Options options)
    : http_(timeout, http::Client::kMaxBodyBytes, options.http),
      users_url_(std::move(users_url)),
      partner_gate_(options.now),
      users_gate_(options.now),
      hub_token_(std::move(access_token), std::move(options.token_fetch), options.token_pace, options.now),
      health_(health_options(options)) {}

std::unique_ptr<Client> NewClient(std::string access_token, TokenFetch token_fetch) {
  Client::Options options;
  options.token_fetch = std::move(token_fetch);
  return std::make_unique<Client>(std::move(access_token), Client::kDefaultTimeout, UsersURL(), std::move(options));
}

void Client::authorize_request(http::Request& request, const std::string& token) const {
  request.AddHeader("Content-Type", "application/json");
  request.AddHeader("Authorization", "Bearer " + token);
}

base::Result<http::Response> Client::send_with(const http::Request& unsigned_request, const std::string& token,
                                              const char* trace) const {
  // Signing a copy leaves the caller's request without headers, so send_partner can send it again
  // under another token.
  http::Request request = unsigned_request;
  authorize_request(request, token);
  if (trace != nullptr && tracing()) {
    base::logging::Debug(fmt::format("<client> {} request: {}", trace, http::RenderRequest(request)));
  }
  auto response = http_.Do(request);
  if (response && trace != nullptr && tracing()) {
    base::logging::Debug(fmt::format("<client> {} response: {}", trace, http::RenderResponse(*response)));
  }
  return response;
}

base::Result<http::Response> Client::send_partner(const http::Request& request, const char* trace) const {
  // Kept for the whole call: Refused and Accepted must be told the token that was really sent,
  // which may no longer be the current one when calls run on several threads.
  std::string token = hub_token_.Current();
  auto response = send_with(request, token, trace);
  if (response && token_refused(response->status)) {
    if (auto fresh = hub_token_.Refused(token, response->status)) {
      // Once more with the new token; a refusal of that one is the call's
      // answer (the next ask comes at the token's pace, not in a loop here).
      token = std::move(*fresh);
      base::logging::Info("<client> making the refused call again with the new hub token");
      response = send_with(request, token, trace);
    }
  }
  // Judges the last answer only, so a refusal cured by the new token counts as answered. Transfer
  // failures and other statuses, such as 500, report nothing to the health here.
  if (response) {
    if (status_ok(response->status)) {
      hub_token_.Accepted(token);
      health_.Answered();
    } else if (token_refused(response->status)) {
      health_.TokenRefused(response->status);
    }
  }
  return response;
}

std::chrono::steady_clock::duration Client::PaceLeft(Api api) const { return gate(api).Left(); }

std::optional<base::Error> Client::paced(Api api, std::string_view what) const {
  const auto left = gate(api).Left();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  // Rounded up, so that 1.2 s left is reported as 2 s and a caller waiting that long does not come
  // back too early.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  base::Error error = base::Error::Format("<client> could not {}: the heater cloud asked to wait, {} s left", what,
                                        seconds.count());
  error.Attach(std::make_shared<const http::Failure>(http::FailureKind::kPaced, 0, seconds));
  return error;
}

base::Error Client::status_failure(Api api, std::string_view what, const http::Response& response) const {
  std::optional<std::chrono::seconds> retry_after;
  if (auto value = response.Header("Retry-After")) {
    // Retry-After may be a date, hence the wall clock here; the gate is given the resulting
    // duration. An unreadable value leaves retry_after empty.
    retry_after = http::ParseRetryAfter(*value, std::chrono::system_clock::now());
  }
  // Only 429 and 503 close the gate. A Retry-After on another status, say 500, still travels in
  // the Failure but holds no later call back.
  if (retry_after && (response.status == 429 || response.status == 503)) gate(api).Hold(*retry_after);
  base::Error error = base::Error::Format("<client> could not {}. status code: {}, response body: {}", what,
                                        response.status, quoted_body(response, kQuotedBodyBytes));
  error.Attach(std::make_shared<const http::Failure>(http::FailureKind::kStatus, response.status, retry_after));
  return error;
}

base::Result<std::int32_t> Client::GetUsers(const std::string& oauth_token) const {
  if (auto error = paced(Api::kUsers, "get users")) return *error;
  http::Request request{"GET", users_url_, {}, {}};
  // The user's own token, not the hub's: no partner headers.
  request.AddHeader("Authorization", fmt::format("Bearer {}", oauth_token));

  auto response = http_.Do(request);
  if (!response) return response.error();
  if (!status_ok(response->status)) return status_failure(Api::kUsers, "get users", *response);

  auto users = ReadJson<UsersResponse>(response->body);
  if (!users) return users.error();
  return users->UserID;
}

base::Result<ConfigurationResponse> Client::GetConfiguration(std::int32_t user_id) const {
  ConfigurationRequest body;
  body.UserIDs = std::vector<std::int32_t>{user_id};
  auto text = WriteJson(body);
  if (!text) return text.error();
  // Checked once, just before sending: a gate that closes later does not stop this call, nor its
  // second try inside send_partner.
  if (auto error = paced(Api::kPartner, "get configuration")) return *error;

  auto response = send_partner(http::Request{"POST", ConfigurationURL(), {}, std::move(*text)}, "configuration");
  if (!response) return response.error();
  if (!status_ok(response->status)) return status_failure(Api::kPartner, "get configuration", *response);

  return ReadJson<ConfigurationResponse>(response->body);
}

base::Result<StateResponse> Client::GetState(std::int32_t user_id) const {
  StateRequest body;
  body.UserIDs = std::vector<std::int32_t>{user_id};
  body.WithTemperatures = true;
  body.WithPowerUsage = true;
  auto text = WriteJson(body);
  if (!text) return text.error();
  if (auto error = paced(Api::kPartner, "get state")) return *error;

  auto response = send_partner(http::Request{"POST", StateURL(), {}, std::move(*text)}, "state");
  if (!response) return response.error();
  if (!status_ok(response->status)) return status_failure(Api::kPartner, "get state", *response);

  return ReadJson<StateResponse>(response->body);
}

base::Status Client::SetTemperature(std::int32_t user_id, std::int32_t home_id, std::int32_t room_id,
                                   double celsius) const {
  base::logging::Info(fmt::format("<client> setting temperature: {:f} on home ID: {} and room ID: {}", celsius, home_id,
                            room_id));

  // The cloud takes hundredths of a degree: 21.5 is sent as 2150.
  ControlRoom room{room_id, celsius * 100};
  ControlHome home{home_id, std::vector<ControlRoom>{room}};
  ControlUser user{user_id, std::vector<ControlHome>{home}};
  ControlRequest body{std::vector<ControlUser>{user}};
  auto text = WriteJson(body);
  if (!text) return text.error();
  if (auto error = paced(Api::kPartner, "set temperature")) return *error;

  // No trace rendering for this call.
  auto response = send_partner(http::Request{"PUT", ControlURL(), {}, std::move(*text)}, nullptr);
  if (!response) return response.error();
  // The partner gate is shared, so a 429 with Retry-After here also holds back GetConfiguration
  // and GetState.
  if (!status_ok(response->status)) return status_failure(Api::kPartner, "set temperature", *response);
  return {};
}

void Client::Cancel() {
  // Sets a flag that a running transfer looks at no less often than every 100 ms, so this returns
  // without waiting for calls to end. The token ask needs its own cancel below.
  http_.Cancel();
  hub_token_.Cancel();
}

}  // namespace cloud
