// Login, logout, the authentication status report and the login addresses
// of the manifest.

#include "adapter/session_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "adapter/reply_rule.hpp"
#include "adapter/router_records.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "cloud/describe.hpp"
#include "cloud/urls.hpp"

namespace adapter {

SessionHandler::SessionHandler(bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle, Service& config,
                               cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
                               IncludeDevicesFn include_devices, ExcludeDevicesFn exclude_devices,
                               hub::Environment env)
    : publisher_(publisher),
      lifecycle_(lifecycle),
      config_(config),
      client_(client),
      processor_(processor),
      poller_(poller),
      include_devices_(std::move(include_devices)),
      exclude_devices_(std::move(exclude_devices)),
      env_(std::move(env)) {}

// Only the beta environment gets the beta address; every other name, an unknown one included, gets
// the production address.
std::string StaticWebBaseURL(std::string_view environment) {
  return environment == hub::kEnvironmentBeta ? ADAX_STATIC_WEB_URL_BETA : ADAX_STATIC_WEB_URL_PROD;
}

void SessionHandler::set_states(const char* config, const char* auth, const char* connection, const char* app) {
  // One transition: a state request meanwhile sees all four before or after.
  lifecycle_.SetStates({{lifecycle::kStateTypeConfig, config},
                        {lifecycle::kStateTypeAuth, auth},
                        {lifecycle::kStateTypeConnection, connection},
                        {lifecycle::kStateTypeApp, app}});
}

void SessionHandler::sendAuthReport(const AuthenticationReport& report, const bus::Address& fallback,
                                const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  auto response = ObjectReply("evt.auth.status_report", bus::AsObject(report), request);
  if (auto st = Reply(publisher_, request, response, fallback); !st) {
    base::logging::Error("<QUIBRouter> publishing MQTT message", {{"error", st.error()}});
  }
}

void SetStatesOfStoredLogin(lifecycle::Lifecycle& lifecycle, std::int32_t user_id) {
  if (user_id >= 1) {
    lifecycle.SetStates({{lifecycle::kStateTypeConfig, lifecycle::kConfigConfigured},
                         {lifecycle::kStateTypeAuth, lifecycle::kAuthAuthenticated},
                         {lifecycle::kStateTypeConnection, lifecycle::kConnConnected},
                         {lifecycle::kStateTypeApp, lifecycle::kAppRunning}});
  } else {
    lifecycle.SetStates({{lifecycle::kStateTypeConfig, lifecycle::kConfigNotConfigured},
                         {lifecycle::kStateTypeAuth, lifecycle::kAuthNotAuthenticated},
                         {lifecycle::kStateTypeConnection, lifecycle::kConnDisconnected},
                         {lifecycle::kStateTypeApp, lifecycle::kAppNotConfigured}});
  }
}

void SessionHandler::fail_login(const bus::Message& envelope) {
  const std::int32_t stored = config_.GetUserID();
  SetStatesOfStoredLogin(lifecycle_, stored);
  sendAuthReport({std::string(kAuthStatusNotAuthenticated), "", "", ""}, AdapterEventAddress(), envelope);
  // A stored login is polled, as a start would poll it (a poller already
  // ticking goes on as it is).
  if (stored >= 1) poller_.Start();
}

void SessionHandler::HandleLogin(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  base::logging::Info("<QUIBRouter> logging in");
  const AuthenticationReport authenticated{std::string(kAuthStatusAuthenticated), "", "", ""};

  auto tokens = request.ValueObj ? ReadTokenResponse(*request.ValueObj)
                                 : base::Result<OAuth2TokenResponse>(MissingObjectValue());
  if (!tokens) {
    base::logging::Error("<QUIBRouter> parsing OAuth2TokenResponse message", {{"error", tokens.error()}});
    fail_login(envelope);
    return;
  }

  // A token of white space only (any Unicode white space: a token pasted
  // from a browser may carry no-break spaces) is refused. So is one with
  // control characters, which could split the HTTP header it is sent in; it
  // never leaves the adapter. A token that is taken goes out as received.
  const std::string& token = tokens->AccessToken;
  if (base::TrimWhiteSpace(token).empty() || HasControlCharacters(token)) {
    sendAuthReport({std::string(kAuthStatusError), "Invalid credentials", "", ""}, AdapterEventAddress(), envelope);
    return;
  }

  // Nothing is stored until the login has the user's configuration and state
  // and has announced the heaters: a login that fails on the way leaves the
  // stored login as it was, and a restart would find what runs now.
  auto user = client_.GetUsers(token);
  if (user && *user < 1) user = base::Error::Format("the heater cloud named no user (user ID {})", *user);
  if (!user) {
    base::logging::Error("<QUIBRouter> fetching user ID", {{"error", user.error()}});
    fail_login(envelope);
    return;
  }

  auto configuration = client_.GetConfiguration(*user);
  if (!configuration) {
    base::logging::Error("<QUIBRouter> getting configuration", {{"error", configuration.error()}});
    fail_login(envelope);
    return;
  }
  if (!configuration->IsValid()) {
    base::logging::Error("invalid configuration: " + cloud::DescribeConfiguration(*configuration));
    fail_login(envelope);
    return;
  }

  auto state = client_.GetState(*user);
  if (!state) {
    base::logging::Error("<QUIBRouter> getting state", {{"error", state.error()}});
    fail_login(envelope);
    return;
  }

  if (!include_devices_(*configuration)) {
    fail_login(envelope);
    return;
  }

  if (auto st = config_.SetUserID(*user); !st) {
    base::logging::Error("<QUIBRouter> setting user ID", {{"error", st.error()}});
  }
  cloud::StoreConfiguration(config_, config_.Session(), *configuration);

  set_states(lifecycle::kConfigConfigured, lifecycle::kAuthAuthenticated, lifecycle::kConnConnected,
             lifecycle::kAppRunning);
  sendAuthReport(authenticated, AdapterEventAddress(), envelope);
  processor_.ProcessFirst(*state);
  poller_.Start();
}

void SessionHandler::HandleLogout(const bus::Message& envelope) {
  const bus::QuibMessage& request = *envelope.Payload;
  base::logging::Info("<QUIBRouter> logging out");

  // Runs when the command ends, whichever way it ends: the states change only
  // after the reply has gone out.
  auto reset = [this] {
    config_.Logout();
    set_states(lifecycle::kConfigNotConfigured, lifecycle::kAuthNotAuthenticated, lifecycle::kConnDisconnected,
               lifecycle::kAppNotConfigured);
    poller_.Stop();
  };

  try {
    const cloud::ConfigurationResponse configuration = config_.GetAdaxConfiguration();
    if (configuration.IsValid()) {
      exclude_devices_(configuration, request);
    } else {
      base::logging::Error("<QUIBRouter> invalid configuration. skipping");
    }

    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["errors"] = nullptr;
    value["success"] = true;
    auto response = bus::NewMessage("evt.pd7.response", "tessaran", "object", bus::ObjectValue{std::move(value)},
                                    std::nullopt, std::nullopt, &request);
    if (!publisher_.RespondToRequest(request, response)) base::logging::Error("Could not respond to wanted request");
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

// Fills in the login addresses for the hub's environment. The one redirect string goes into both
// RedirectURL and the login page's query, so the two cannot differ.
void SessionHandler::augmentAppAuth(manifest::Manifest& manifest) const {
  const std::string redirect = StaticWebBaseURL(env_) + std::string(kOAuthCallbackPath);
  manifest.Auth.AuthEndpoint = cloud::PartnerApiBaseURL(env_) + std::string(kAuthCodePath);
  manifest.Auth.RedirectURL = redirect;

  // The code grant's state: a fresh random UUID per manifest, without dashes.
  std::string state = bus::NewUuid();
  // A UUID of 36 characters loses its 4 dashes and leaves 32 hexadecimal digits. Two manifests
  // therefore carry different login page addresses.
  state.erase(std::remove(state.begin(), state.end(), '-'), state.end());

  // Here production is the special case: every other environment, beta included, uses the test
  // client ID.
  manifest.Auth.ClientID = std::string(env_ == hub::kEnvironmentProd ? kClientIDProd : kClientIDTest);
  const std::string login_page = cloud::HeaterApiBaseURL() + std::string(kLoginPagePath);
  manifest.Auth.CodeGrantLoginPageURL =
      fmt::format("{}?state={}&response_type=code&redirect={}", login_page, state, redirect);
}

}  // namespace adapter
