#pragma once
// Whether the hub has a usable network interface and can resolve a public
// host name, and a wait that polls these until they hold or a limit passes.
//
//   bus::SystemCheck check;
//   if (auto st = check.WaitForInternet(std::chrono::seconds(60)); !st) ...  // "timeout"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bus {

// One network interface as listed by the host.
struct NetInterface {
  std::string name;
  std::uint32_t flags = 0;             // IFF_* bits
  std::vector<std::string> addresses;  // "address/prefix length", e.g. "192.168.1.20/24"
};

// The names of the set flags among up, broadcast, loopback, pointtopoint and
// multicast, in that order, joined with "|"; "0" when none is set.
std::string InterfaceFlagsText(std::uint32_t flags);

// The host's interfaces from getifaddrs, in the order listed, with their IPv4
// and IPv6 addresses.
base::Result<std::vector<NetInterface>> ListNetInterfaces();

// The host name that the internet check resolves: ADAX_INTERNET_CHECK_HOST
// when set and not empty, otherwise a well-known public name.
std::string DefaultInternetCheckHost();

class SystemCheck {
 public:
  using Lister = std::function<base::Result<std::vector<NetInterface>>()>;

  explicit SystemCheck(std::string host = DefaultInternetCheckHost(), Lister lister = ListNetInterfaces,
                       std::chrono::milliseconds poll_interval = std::chrono::seconds(5));

  // True when some interface other than loopback, tap0 or a bridge is up,
  // can broadcast, and has an address.
  bool IsNetworkAvailable() const;
  // IsNetworkAvailable and the host name resolves.
  bool IsInternetAvailable() const;
  // Polls IsInternetAvailable, sleeping the poll interval between checks,
  // until it holds; fails with "timeout" once more than `limit` has passed.
  // A zero limit waits for ever.
  base::Status WaitForInternet(std::chrono::milliseconds limit) const;
  // As above; a stop request ends the wait at once with "stopped".
  base::Status WaitForInternet(std::chrono::milliseconds limit, std::stop_token stop) const;

 private:
  std::string host_;
  Lister lister_;
  std::chrono::milliseconds poll_interval_;
};

SystemCheck NewSystemCheck();

}  // namespace bus
