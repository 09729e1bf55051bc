/*
 * Tells whether the machine has a usable network interface and whether a host name resolves, and
 * can wait until both hold. The system's interface list is grouped into one record per name.
 * IsNetworkAvailable filters the records its lister returns, IsInternetAvailable runs that check
 * before it asks the resolver, and WaitForInternet repeats the whole check with a pause between
 * tries. SystemCheck keeps no result between calls.
 */
#include "bus/system_check.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logger.hpp"
#include "base/stop_wait.hpp"

namespace bus {
namespace {

constexpr const char* kWellKnownHost = "www.google.com";

int prefix_length(const unsigned char* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

// "address/prefix length" of an IPv4 or IPv6 entry; empty for other families.
std::string address_text(const ifaddrs* ifa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ifa->ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return {};
    int bits = 32;
    if (ifa->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      bits = prefix_length(reinterpret_cast<const unsigned char*>(&m->sin_addr), sizeof m->sin_addr);
    }
    return std::string(buf) + "/" + std::to_string(bits);
  }
  if (ifa->ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return {};
    int bits = 128;
    if (ifa->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      bits = prefix_length(reinterpret_cast<const unsigned char*>(&m->sin6_addr), sizeof m->sin6_addr);
    }
    return std::string(buf) + "/" + std::to_string(bits);
  }
  return {};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

// Joins the names of the known bits in table order, for example "up|broadcast|multicast"; other
// bits are ignored, and "0" means that none matched. IsNetworkAvailable searches this text for
// substrings, so a new name must not contain "up", "broadcast" or "loopback".
std::string InterfaceFlagsText(std::uint32_t flags) {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kNames[] = {{IFF_UP, "up"},
                {IFF_BROADCAST, "broadcast"},
                {IFF_LOOPBACK, "loopback"},
                {IFF_POINTOPOINT, "pointtopoint"},
                {IFF_MULTICAST, "multicast"}};
  std::string out;
  for (const auto& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += n.name;
  }
  return out.empty() ? "0" : out;
}

base::Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Error::Format("getifaddrs: {}", std::strerror(errno));
  std::vector<NetInterface> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // getifaddrs gives a node per address, so nodes of one name share a record, which keeps the
    // flags of the first. The pointer is looked up afresh for each node because push_back can move
    // the records.
    NetInterface* entry = nullptr;
    for (auto& e : out) {
      if (e.name == ifa->ifa_name) entry = &e;
    }
    if (entry == nullptr) {
      out.push_back({ifa->ifa_name, static_cast<std::uint32_t>(ifa->ifa_flags), {}});
      entry = &out.back();
    }
    // The record exists by now, so an interface without an address is still listed.
    if (ifa->ifa_addr == nullptr) continue;
    std::string text = address_text(ifa);
    if (!text.empty()) entry->addresses.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

std::string DefaultInternetCheckHost() {
  const char* env = std::getenv("ADAX_INTERNET_CHECK_HOST");
  if (env != nullptr && *env != '\0') return env;
  return kWellKnownHost;
}

SystemCheck::SystemCheck(std::string host, Lister lister, std::chrono::milliseconds poll_interval)
    : host_(std::move(host)), lister_(std::move(lister)), poll_interval_(poll_interval) {}

SystemCheck NewSystemCheck() { return SystemCheck(); }

bool SystemCheck::IsNetworkAvailable() const {
  auto interfaces = lister_();
  if (!interfaces) {
    base::logging::Error("<sys-check> Interface check error:" + interfaces.error().text());
    return false;
  }
  for (const auto& ifc : *interfaces) {
    std::string flags = InterfaceFlagsText(ifc.flags);
    base::logging::Trace(fmt::format("Name {} , flags {} ", ifc.name, flags));
    if (contains(ifc.name, "tap0") || contains(ifc.name, "bridge")) continue;
    if (contains(flags, "loopback")) continue;
    if (!contains(flags, "up") || !contains(flags, "broadcast")) continue;
    for (const auto& addr : ifc.addresses) {
      base::logging::Trace("Checking address :" + addr);
      // The shortest text ListNetInterfaces can produce, "::/0", has four characters and passes;
      // anything shorter can only come from another lister.
      if (addr.size() > 3) return true;
    }
  }
  return false;
}

bool SystemCheck::IsInternetAvailable() const {
  if (!IsNetworkAvailable()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Success means only that the name resolved: no connection is made, and the address list built
  // below serves the trace alone.
  if (::getaddrinfo(host_.c_str(), nullptr, &hints, &res) != 0) return false;
  std::string list;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (src == nullptr || ::inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    if (!list.empty()) list += ' ';
    list += buf;
  }
  ::freeaddrinfo(res);
  base::logging::Trace(host_ + " resolved to [" + list + "]");
  return true;
}

base::Status SystemCheck::WaitForInternet(std::chrono::milliseconds limit) const {
  return WaitForInternet(limit, std::stop_token{});
}

// A limit of 0 means no time limit. Otherwise checks and pauses both count, and the sum is
// compared only after a pause: with a 12 s limit, 5 s pauses and instant checks, tries run at 0, 5
// and 10 s and the time-out comes at 15 s. A stop is noticed only in the pause, so a running name
// lookup finishes first, and if it succeeds the result is success.
base::Status SystemCheck::WaitForInternet(std::chrono::milliseconds limit, std::stop_token stop) const {
  std::chrono::steady_clock::duration elapsed{0};
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    if (IsInternetAvailable()) return {};
    if (base::SleepFor(stop, poll_interval_)) return base::Error("stopped");
    if (limit.count() != 0) {
      elapsed += std::chrono::steady_clock::now() - start;
      if (elapsed > limit) return base::Error("timeout");
    }
  }
}

}  // namespace bus
