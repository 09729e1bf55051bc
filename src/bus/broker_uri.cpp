#include "bus/broker_uri.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace bus {

namespace {

constexpr std::string_view kSeparator = "://";

}  // namespace

std::string BrokerSchemesText() {
  std::string out;
  for (std::string_view scheme : kBrokerSchemes) {
    if (!out.empty()) out += ", ";
    out += std::string(scheme) + std::string(kSeparator);
  }
  return out;
}

base::Status CheckBrokerURI(std::string_view uri) {
  const std::string shown = RedactedURI(uri);
  if (uri.empty()) return base::Error::Format("the broker URI is empty; the schemes accepted are {}", BrokerSchemesText());
  const auto separator = uri.find(kSeparator);
  if (separator == std::string_view::npos) {
    return base::Error::Format("broker URI \"{}\" has no scheme; the schemes accepted are {}", shown, BrokerSchemesText());
  }
  const std::string_view scheme = uri.substr(0, separator);
  // Scheme names are compared without regard to case, as URIs have them.
  const bool known = std::any_of(kBrokerSchemes.begin(), kBrokerSchemes.end(),
                                 [&](std::string_view s) { return base::EqualsIgnoringCase(s, scheme); });
  if (!known) {
    return base::Error::Format("broker URI \"{}\" has an unknown scheme \"{}\"; the schemes accepted are {}", shown,
                         scheme, BrokerSchemesText());
  }
  std::string_view rest = uri.substr(separator + kSeparator.size());
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty() || rest.front() == ':' || rest.front() == '/') {
    return base::Error::Format("broker URI \"{}\" names no host", shown);
  }
  return {};
}

std::string RedactedURI(std::string_view uri) {
  const auto separator = uri.find(kSeparator);
  const std::size_t authority = separator == std::string_view::npos ? 0 : separator + kSeparator.size();
  // The user information ends at the last "@" before the path.
  const std::string_view rest = uri.substr(authority);
  const std::string_view host_part = rest.substr(0, rest.find('/'));
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const auto colon = host_part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, authority + colon + 1));
  out += "***";
  out += uri.substr(authority + at);
  return out;
}

}  // namespace bus
