#pragma once
// The records of the login: the token set the hub hands over with
// "cmd.auth.set_tokens", and the status report that answers it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace adapter {

// The OAuth token set of the heater cloud user. Only the access token is
// used; the set lives for the duration of the login and is never stored.
struct OAuth2TokenResponse {
  std::string AccessToken;    // "access_token"
  std::string TokenType;      // "token_type"
  std::int64_t ExpiresIn = 0;  // "expires_in"
  std::string RefreshToken;   // "refresh_token"
  nlohmann::json Scope;       // "scope", any JSON value

  bool operator==(const OAuth2TokenResponse&) const = default;
};

// Decodes the members of `object` onto `out` (keys matched exactly or
// regardless of case, unknown keys ignored, a value of the wrong kind is an
// error). Throws base::DecodeError.
void DecodeRecord(const nlohmann::json& object, OAuth2TokenResponse& out);

// Reads a token set from the raw JSON text of a message value. A top-level
// null gives an empty set; text that is not JSON, a top level that is not an
// object, or a member of the wrong kind is an error.
base::Result<OAuth2TokenResponse> ReadTokenResponse(std::string_view raw);

// Values of AuthenticationReport::Status.
inline constexpr std::string_view kAuthStatusAuthenticated = "AUTHENTICATED";
inline constexpr std::string_view kAuthStatusNotAuthenticated = "NOT_AUTHENTICATED";
inline constexpr std::string_view kAuthStatusError = "ERROR";

// The value of "evt.auth.status_report".
struct AuthenticationReport {
  std::string Status;     // "status"
  std::string ErrorText;  // "error_text"
  std::string ErrorCode;  // "error_code"
  std::string Errors;     // "errors", left out when empty

  bool operator==(const AuthenticationReport&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AuthenticationReport& r);
void from_json(const nlohmann::json& j, AuthenticationReport& r);

// True when the token holds a byte that must never reach an HTTP header:
// any control character below 0x20 (CR, LF, NUL, tab, ...) or DEL (0x7F).
bool HasControlCharacters(std::string_view token);

}  // namespace adapter
