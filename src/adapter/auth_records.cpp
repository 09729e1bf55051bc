/*
 * Turns the login's JSON into records and back, and screens token text for bytes that would break
 * a header; decoding failures are thrown by the field decoders, and ReadTokenResponse turns them
 * into error results.
 */
#include "adapter/auth_records.hpp"

#include <exception>

#include "base/json_reader.hpp"
#include "base/record_decoding.hpp"

namespace adapter {

void DecodeRecord(const nlohmann::json& object, OAuth2TokenResponse& out) {
  base::DecodeField(object, "access_token", out.AccessToken);
  base::DecodeField(object, "token_type", out.TokenType);
  base::DecodeField(object, "expires_in", out.ExpiresIn);
  base::DecodeField(object, "refresh_token", out.RefreshToken);
  base::DecodeField(object, "scope", out.Scope);  // any value, within the depth bound
}

base::Result<OAuth2TokenResponse> ReadTokenResponse(std::string_view raw) {
  auto document = base::json::Parse(raw);
  if (!document) return document.error();
  OAuth2TokenResponse tokens;
  // The decoders report a wrong kind by throwing; catching here keeps exceptions from reaching the
  // caller.
  try {
    base::DecodeValue(*document, tokens);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return tokens;
}

void to_json(nlohmann::ordered_json& j, const AuthenticationReport& r) {
  j = nlohmann::ordered_json::object();
  j["status"] = r.Status;
  j["error_text"] = r.ErrorText;
  j["error_code"] = r.ErrorCode;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
}

// Throws on anything but an object, so a top-level null is refused here.
void from_json(const nlohmann::json& j, AuthenticationReport& r) {
  if (!j.is_object()) throw base::DecodeError(base::DescribeValue(j), "AuthenticationReport");
  base::DecodeField(j, "status", r.Status);
  base::DecodeField(j, "error_text", r.ErrorText);
  base::DecodeField(j, "error_code", r.ErrorCode);
  base::DecodeField(j, "errors", r.Errors);
}

bool HasControlCharacters(std::string_view token) {
  for (const char c : token) {
    // Plain char may be signed: byte 0xC3 would then be -61, less than 0x20, and non-ASCII text
    // would count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace adapter
