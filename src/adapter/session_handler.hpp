#pragma once
// The adapter's heater cloud session: the login ("cmd.auth.set_tokens"), the
// logout ("cmd.auth.logout"), the authentication status report that answers a
// login, and the login addresses of the manifest's "auth" section.

#include <functional>
#include <string>
#include <string_view>

#include "adapter/auth_records.hpp"
#include "adapter/config_service.hpp"
#include "adapter/thing_reports.hpp"
#include "bus/address.hpp"
#include "bus/message.hpp"
#include "bus/publisher.hpp"
#include "cloud/client.hpp"
#include "cloud/poller.hpp"
#include "cloud/processor.hpp"
#include "framework/hub_info.hpp"
#include "framework/lifecycle.hpp"
#include "framework/manifest.hpp"

namespace adapter {

// Paths of the addresses the manifest gives the hub's app UI for the login.
inline constexpr std::string_view kAuthCodePath = "/api/edge/proxy/custom/auth-code";
inline constexpr std::string_view kOAuthCallbackPath = "/playground_oauth_callback";
inline constexpr std::string_view kLoginPagePath = "/sheater-client-api/remote_api_login.jsp";

// The OAuth client of the production hubs and of every other environment.
inline constexpr std::string_view kClientIDProd = "velmora-api";
inline constexpr std::string_view kClientIDTest = "velmora-api-test";

// Static web base URL of the OAuth callback page for the hub's environment:
// beta exactly when the environment is "beta", production otherwise.
std::string StaticWebBaseURL(std::string_view environment);

// The four states of the stored login: running when a user is stored (1 or
// more), waiting for a login otherwise. What a start sets, and what a login
// that did not complete leaves.
void SetStatesOfStoredLogin(lifecycle::Lifecycle& lifecycle, std::int32_t user_id);

class SessionHandler {
 public:
  // `env` is the hub's environment, read once at start from the hub
  // information file. The login announces the heaters with
  // `include_devices`, the logout withdraws them with `exclude_devices` (the
  // thing handler's reports).
  SessionHandler(bus::Publisher& publisher, lifecycle::Lifecycle& lifecycle, Service& config,
                 cloud::Client& client, cloud::Processor& processor, cloud::Poller& poller,
                 IncludeDevicesFn include_devices, ExcludeDevicesFn exclude_devices, hub::Environment env);

  // Asks the cloud whose token it is, fetches the configuration and the
  // state, announces every device, stores the user and the configuration,
  // sets the states to running, answers, processes the state as a first run
  // and starts the poller. A value that is no token set, or a login that
  // fails on the way, stores nothing, answers "NOT_AUTHENTICATED" and leaves
  // the states and the polling of the stored login (SetStatesOfStoredLogin);
  // a token of white space only, Unicode's included, is answered "Invalid
  // credentials", without a call.
  void HandleLogin(const bus::Message& envelope);
  // Withdraws the stored devices and answers; then clears the stored user,
  // sets the states to not configured and stops the poller, whichever way the
  // command ends.
  void HandleLogout(const bus::Message& envelope);

  // Sends one authentication status report by the reply rule.
  void sendAuthReport(const AuthenticationReport& report, const bus::Address& fallback,
                      const bus::Message& envelope);

  // Completes the manifest's "auth" section: the authorisation endpoint, the
  // redirect address, the client ID and the login page address with a fresh
  // code grant state.
  void augmentAppAuth(manifest::Manifest& manifest) const;

 private:
  void set_states(const char* config, const char* auth, const char* connection, const char* app);
  void fail_login(const bus::Message& envelope);

  bus::Publisher& publisher_;
  lifecycle::Lifecycle& lifecycle_;
  Service& config_;
  cloud::Client& client_;
  cloud::Processor& processor_;
  cloud::Poller& poller_;
  const IncludeDevicesFn include_devices_;
  const ExcludeDevicesFn exclude_devices_;
  const hub::Environment env_;
};

}  // namespace adapter
