// The network check: which interfaces count, the flags text, the host name
// override and the wait with and without a limit.

#include "bus/system_check.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "tests/bus/transport_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using bus::NetInterface;

// Flags of an ordinary usable interface. The rows below that expect true use exactly these, so
// neither loopback nor point-to-point may be added.
constexpr std::uint32_t kUpBroadcast = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

// The lambda owns its copy of the list and builds a new result per call, so the lister can be
// called repeatedly and outlive the argument.
bus::SystemCheck::Lister listing(std::vector<NetInterface> ifs) {
  return [ifs] { return base::Result<std::vector<NetInterface>>(ifs); };
}

// The names come out in a fixed order, however the flags are combined: multicast, broadcast and up
// give "up|broadcast|multicast". With no named flag set the text is "0", not empty.
TEST(SystemCheck, FlagsText) {
  struct Case {
    std::uint32_t flags;
    const char* want;
  } cases[] = {
      {0, "0"},
      {IFF_UP, "up"},
      {IFF_UP | IFF_LOOPBACK, "up|loopback"},
      {IFF_MULTICAST | IFF_BROADCAST | IFF_UP, "up|broadcast|multicast"},
      {IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST, "up|pointtopoint|multicast"},
      {IFF_RUNNING, "0"},  // flags outside the five are not named
  };
  for (const auto& c : cases) EXPECT_EQ(bus::InterfaceFlagsText(c.flags), c.want) << c.flags;
}

// Refused rows mostly differ from an accepted one in a single respect, which shows the rule at
// work. The name rules are narrow: "br0" passes while "bridge0" does not, and "tap0" is refused
// anywhere in a name, as in "xtap0y".
TEST(SystemCheck, WhichInterfacesMakeTheNetworkAvailable) {
  struct Case {
    const char* name;
    NetInterface ifc;
    bool want;
  } cases[] = {
      {"ethernet with IPv4", {"eth0", kUpBroadcast, {"192.168.1.20/24"}}, true},
      {"IPv6 only", {"eth0", kUpBroadcast, {"fe80::1/64"}}, true},
      {"br0 counts", {"br0", kUpBroadcast, {"10.0.0.2/8"}}, true},
      {"bridge0", {"bridge0", kUpBroadcast, {"10.0.0.2/8"}}, false},
      {"tap0", {"tap0", kUpBroadcast, {"10.0.0.2/8"}}, false},
      {"name containing tap0", {"xtap0y", kUpBroadcast, {"10.0.0.2/8"}}, false},
      {"loopback", {"lo", IFF_UP | IFF_LOOPBACK | IFF_BROADCAST, {"127.0.0.1/8"}}, false},
      {"down", {"eth0", IFF_BROADCAST, {"192.168.1.20/24"}}, false},
      {"point to point", {"ppp0", IFF_UP | IFF_POINTOPOINT, {"10.64.0.1/32"}}, false},
      {"no address", {"eth0", kUpBroadcast, {}}, false},
      {"address text too short", {"eth0", kUpBroadcast, {"::/"}}, false},
  };
  for (const auto& c : cases) {
    // One interface per check, so the verdict can rest on nothing but that row.
    bus::SystemCheck check("localhost", listing({c.ifc}));
    EXPECT_EQ(check.IsNetworkAvailable(), c.want) << c.name;
  }
  // Any one usable interface among others is enough.
  bus::SystemCheck mixed("localhost", listing({{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}},
                                               {"tap0", kUpBroadcast, {"10.0.0.2/8"}},
                                               {"wlan0", kUpBroadcast, {"192.168.1.7/24"}}}));
  // The usable interface comes last, so the check has to go on past the two that are refused.
  EXPECT_TRUE(mixed.IsNetworkAvailable());
}

TEST(SystemCheck, ListingFailureIsLoggedAndCountsAsUnavailable) {
  testing_bus::LogCapture logs(base::logging::Level::kError);
  // The lister itself fails here, which differs from succeeding with an empty list: the error's
  // text must reach the log.
  bus::SystemCheck check("localhost", [] { return base::Result<std::vector<NetInterface>>(base::Error("no netlink")); });
  EXPECT_FALSE(check.IsNetworkAvailable());
  EXPECT_FALSE(check.IsInternetAvailable());
  EXPECT_TRUE(logs.sink().Contains("<sys-check> Interface check error:no netlink"));
}

TEST(SystemCheck, HostHasInterfacesWithTheirAddresses) {
  auto ifs = bus::ListNetInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().text();
  auto lo = std::find_if(ifs->begin(), ifs->end(), [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, ifs->end());
  EXPECT_NE(bus::InterfaceFlagsText(lo->flags).find("loopback"), std::string::npos);
  // Addresses carry their prefix length, the same form as in the made-up lists of the other tests.
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1/8"), lo->addresses.end());
}

TEST(SystemCheck, InternetNeedsNetworkAndAResolvableHost) {
  auto usable = listing({{"eth0", kUpBroadcast, {"192.168.1.20/24"}}});
  auto loopback_only = listing({{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}});
  EXPECT_TRUE(bus::SystemCheck("localhost", usable).IsInternetAvailable());
  // The host is the same resolvable one as in the line above, so only the interface list can make
  // this false.
  EXPECT_FALSE(bus::SystemCheck("localhost", loopback_only).IsInternetAvailable());
  EXPECT_FALSE(bus::SystemCheck("", usable).IsInternetAvailable());  // nothing to resolve
}

TEST(SystemCheck, HostNameComesFromTheEnvironment) {
  ::setenv("ADAX_INTERNET_CHECK_HOST", "localhost", 1);
  EXPECT_EQ(bus::DefaultInternetCheckHost(), "localhost");
  bus::SystemCheck check(bus::DefaultInternetCheckHost(), listing({{"eth0", kUpBroadcast, {"192.168.1.20/24"}}}));
  EXPECT_TRUE(check.IsInternetAvailable());
  ::setenv("ADAX_INTERNET_CHECK_HOST", "", 1);
  // Read while the variable is set but empty. The comparison after `unsetenv` then shows that
  // empty and unset give the same default.
  const std::string builtin = bus::DefaultInternetCheckHost();
  ::unsetenv("ADAX_INTERNET_CHECK_HOST");
  EXPECT_EQ(bus::DefaultInternetCheckHost(), builtin);
  EXPECT_NE(builtin, "localhost");
  EXPECT_NE(builtin.find('.'), std::string::npos);
}

// A listing that becomes usable from the n-th call on, counting the calls.
struct Flaky {
  // Shared by pointer because the lister may be copied: each copy then advances the one counter
  // that the test reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  bus::SystemCheck::Lister after(int n) const {
    return [calls = calls, n] {
      // Counts from 1, so with n = 5 the calls 1 to 4 list only loopback and the fifth adds eth0;
      // n = 1 is usable at once.
      int call = ++*calls;
      std::vector<NetInterface> ifs{{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}};
      if (call >= n) ifs.push_back({"eth0", kUpBroadcast, {"192.168.1.20/24"}});
      return base::Result<std::vector<NetInterface>>(ifs);
    };
  }
};

TEST(SystemCheck, WaitForInternet) {
  struct Case {
    const char* name;
    int usable_from_call;
    // Zero means no limit, not an immediate time-out: the second row still gets its five checks.
    std::chrono::milliseconds limit;
    bool want_ok;
    int want_calls_min, want_calls_max;
  } cases[] = {
      {"available at once: one check", 1, 60s, true, 1, 1},
      {"no limit waits until available", 5, 0ms, true, 5, 5},
      // Checks come at least 20 ms apart: few fit in the limit, and how many
      // do depends on the machine (one, when a sleep overruns the limit).
      {"limit passes first", 1000, 100ms, false, 1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flaky flaky;
    // The last argument is the pause between checks. With 20 ms and a limit of 100 ms about five
    // or six checks fit, so the upper bound of 12 leaves room.
    bus::SystemCheck check("localhost", flaky.after(c.usable_from_call), 20ms);
    auto st = check.WaitForInternet(c.limit);
    EXPECT_EQ(st.ok(), c.want_ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "timeout");
    }
    EXPECT_GE(flaky.calls->load(), c.want_calls_min);
    EXPECT_LE(flaky.calls->load(), c.want_calls_max);
  }
}

}  // namespace

namespace {

// A stop request ends the wait at once, even one without a limit whose next
// check is ten minutes away (a hang here is the fault).
TEST(SystemCheck, WaitForInternetEndsOnAStopRequest) {
  // Held jointly by the lister and the test, which polls it from another thread than the one that
  // runs the checks; hence the atomic.
  auto checks = std::make_shared<std::atomic<int>>(0);
  bus::SystemCheck check(
      "localhost",
      [checks] {
        ++*checks;
        return base::Result<std::vector<NetInterface>>(std::vector<NetInterface>{});  // no network
      },
      10min);
  std::stop_source stop;
  // The lambda borrows `check` and `stop`, so both are declared before the future. A future from
  // `std::async` blocks in its destructor until the task ends, which is why a wait that ignored
  // the stop would hang the test even after a failed assertion.
  auto waiting = std::async(std::launch::async, [&] { return check.WaitForInternet(0ms, stop.get_token()); });
  // Makes sure the first check has begun before the stop is requested; otherwise the wait might
  // end without any check, and the count of 1 below would not hold.
  ASSERT_TRUE(test_support::eventually([&] { return checks->load() > 0; }));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "stopped");
  // The stop ends the pause without triggering one more check.
  EXPECT_EQ(checks->load(), 1);
}

}  // namespace
