#include "adapter/auth_records.hpp"

#include <exception>

#include "base/json_reader.hpp"
#include "base/record_decoding.hpp"

namespace adapter {

void DecodeRecord(const nlohmann::json& object, OAuth2TokenResponse& out) {
  bus::DecodeField(object, "access_token", out.AccessToken);
  bus::DecodeField(object, "token_type", out.TokenType);
  bus::DecodeField(object, "expires_in", out.ExpiresIn);
  bus::DecodeField(object, "refresh_token", out.RefreshToken);
  bus::DecodeField(object, "scope", out.Scope);  // any value, within the depth bound
}

bus::Result<OAuth2TokenResponse> ReadTokenResponse(std::string_view raw) {
  auto document = bus::json::Parse(raw);
  if (!document) return document.error();
  OAuth2TokenResponse tokens;
  try {
    bus::DecodeValue(*document, tokens);
  } catch (const std::exception& e) {
    return bus::Error(e.what());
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

void from_json(const nlohmann::json& j, AuthenticationReport& r) {
  if (!j.is_object()) throw bus::DecodeError(bus::DescribeValue(j), "AuthenticationReport");
  bus::DecodeField(j, "status", r.Status);
  bus::DecodeField(j, "error_text", r.ErrorText);
  bus::DecodeField(j, "error_code", r.ErrorCode);
  bus::DecodeField(j, "errors", r.Errors);
}

bool HasControlCharacters(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace adapter
