#include "adapter/service_notifier.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/logger.hpp"

namespace adapter {

namespace {

// A notification that systemd does not take at once (its queue full) is
// waited for this long at most, then lost.
constexpr std::int64_t kSendTimeoutUs = 1'000'000;

// A whole decimal number above zero, nothing else.
bool parse_positive(const char* text, std::int64_t& out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value <= 0) return false;
  out = value;
  return true;
}

}  // namespace

ServiceNotifier::Settings ServiceNotifier::FromEnvironment() {
  Settings settings;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) settings.socket = socket;
  std::int64_t usec = 0;
  if (!parse_positive(std::getenv("WATCHDOG_USEC"), usec)) return settings;
  // The watchdog is this process's only when no other process is named.
  if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
    std::int64_t pid = 0;
    if (!parse_positive(pid_text, pid) || pid != static_cast<std::int64_t>(::getpid())) return settings;
  }
  settings.watchdog = std::chrono::microseconds(usec);
  return settings;
}

ServiceNotifier::ServiceNotifier(Settings settings) : settings_(std::move(settings)) {
  if (settings_.socket.empty()) return;
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) {
    base::logging::Warn(fmt::format("<main> cannot notify the service manager: {}", std::strerror(errno)));
    return;
  }
  timeval timeout{};
  timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(kSendTimeoutUs / 1'000'000);
  timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(kSendTimeoutUs % 1'000'000);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

ServiceNotifier::~ServiceNotifier() = default;

Chore ServiceNotifier::WatchdogChore() {
  if (!fd_ || settings_.watchdog.count() <= 0) return {};
  // Half the period, rounded up: never a round more often than that.
  auto half = std::chrono::ceil<std::chrono::milliseconds>(settings_.watchdog / 2);
  if (half.count() < 1) half = std::chrono::milliseconds(1);
  return {half, [this] { WatchdogRound(); }};
}

void ServiceNotifier::send(std::string_view datagram) {
  if (!fd_) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = settings_.socket;
  if (path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  // '@': a name in the abstract namespace, whose first byte is a zero and
  // whose length is the address's.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path[0] == '@' ? 0 : 1));
  ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
           length);
}

void ServiceNotifier::ready_locked() {
  if (ready_sent_ || (ready_ && !ready_())) return;
  ready_sent_ = true;
  send("READY=1");
}

void ServiceNotifier::Stopping() { send("STOPPING=1"); }

void ServiceNotifier::Status(std::string_view text) {
  std::lock_guard lk(mu_);
  status_locked(text);
}

void ServiceNotifier::status_locked(std::string_view text) {
  if (!fd_ || text.empty() || text == last_status_) return;
  last_status_ = text;
  // One line: a line break would end the status early.
  std::string datagram = "STATUS=";
  for (char c : text) datagram += (c == '\n' || c == '\r') ? ' ' : c;
  send(datagram);
}

void ServiceNotifier::Watch(Watched watched) {
  std::lock_guard lk(mu_);
  lanes_.clear();
  for (auto& lane : watched.lanes) lanes_.push_back({std::move(lane), nullptr});
  describe_ = std::move(watched.status);
  ready_ = std::move(watched.ready);
  ready_locked();
  post_markers_locked();
}

void ServiceNotifier::Unwatch() {
  std::lock_guard lk(mu_);
  lanes_.clear();
  describe_ = nullptr;
  ready_ = nullptr;
}

void ServiceNotifier::post_markers_locked() {
  for (auto& lane : lanes_) {
    // One marker at a time per lane: a lane that does not run its marker is
    // given no other.
    if (lane.marker_ran && !lane.marker_ran->load()) continue;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    lane.marker_ran = lane.post([ran] { ran->store(true); }) ? ran : nullptr;
  }
}

void ServiceNotifier::WatchdogRound() {
  std::lock_guard lk(mu_);
  if (lanes_.empty()) return;
  ready_locked();
  bool progressed = ready_sent_;
  for (const auto& lane : lanes_) progressed = progressed && lane.marker_ran && lane.marker_ran->load();
  if (progressed) send("WATCHDOG=1");
  post_markers_locked();
  if (describe_) status_locked(describe_());
}

}  // namespace adapter
