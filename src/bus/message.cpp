/*
 * Builds outgoing messages, gives typed access to their values and renders values as text for
 * errors. NewMessage is the centre: it takes the caller's fields and stamps them with a creation
 * time from FormatCreationTime and an id from NewUuid. The accessors look into the value variant
 * and, on a mismatch, return an error that quotes the value through ValueText. NewUuid draws on
 * the kernel's random source and falls back to mixed process-local data, so it yields an id even
 * when the kernel gives no bytes.
 */
#include "bus/message.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "base/file_descriptor.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "bus/message_writer.hpp"

namespace bus {
namespace {

// NaN and the infinities are handled first because JSON has no number for them; the formatter then
// sees only finite values.
std::string text_of_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  auto t = base::json::FormatDouble(d);
  return t ? *t : std::string();
}

// The final branch takes every type not tested above it as a double, so a new scalar kind needs
// its own branch to avoid being converted.
template <typename T>
std::string text_of_scalar(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return std::to_string(v);
  } else {
    return text_of_double(v);
  }
}

base::Error wrong_type(std::string_view expected, const MsgValue& got) {
  return base::Error::Format("wrong value type. expected {}, got {}", expected, ValueText(got));
}

}  // namespace

std::string ValueText(const MsgValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, float>) {
          // A float goes through Single before it is formatted as a double; a plain widening would
          // show digits such as 0.10000000149011612 for 0.1f.
          return text_of_double(base::json::Single(v));
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          auto text = base::json::Write(v.json);
          return text ? *text : std::string("{}");
        } else if constexpr (std::is_same_v<T, StrMap> || std::is_same_v<T, IntMap> ||
                             std::is_same_v<T, FloatMap> || std::is_same_v<T, BoolMap>) {
          std::string out = "map[";
          bool first = true;
          // The maps are std::map, so entries appear in key order whatever order they were
          // inserted in: b=2 and a=1 give map[a:1 b:2].
          for (const auto& [k, e] : v) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            out += text_of_scalar(e);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, StrArray> || std::is_same_v<T, IntArray> ||
                             std::is_same_v<T, FloatArray> || std::is_same_v<T, BoolArray>) {
          std::string out = "[";
          bool first = true;
          for (const auto& e : v) {
            if (!first) out += ' ';
            first = false;
            // vector<bool> stores packed bits, not bool objects, so the element is tested as a
            // condition here instead of having its type deduced by text_of_scalar.
            if constexpr (std::is_same_v<T, BoolArray>) {
              out += e ? "true" : "false";
            } else {
              out += text_of_scalar(e);
            }
          }
          return out + "]";
        } else {
          return text_of_scalar(v);
        }
      },
      value);
}

base::Result<std::string> QuibMessage::SerializeToJson() const { return WriteMessage(*this); }

base::Result<std::string> QuibMessage::GetStringValue() const {
  if (const auto* s = std::get_if<std::string>(&Value)) return *s;
  return wrong_type("string", Value);
}

base::Result<const StrMap*> QuibMessage::GetStrMapValue() const {
  // The pointer leads into Value itself: assigning another value to the message, and not only
  // destroying it, ends its validity.
  if (const auto* m = std::get_if<StrMap>(&Value)) return m;
  return wrong_type("map[string]string", Value);
}

QuibMessage NewMessage(std::string type, std::string service, std::string valueType, MsgValue value,
                       std::optional<bus::Props> props, std::optional<bus::Tags> tags, const QuibMessage* request) {
  QuibMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = std::string(1, '1');
  m.CreationTime = FormatCreationTime(std::chrono::system_clock::now());
  m.UID = NewUuid();
  if (request != nullptr) m.CorrelationID = request->UID;
  return m;
}

base::Status CheckObjectBytes(std::string_view raw) {
  if (auto st = base::json::Validate(raw, base::json::kMaxDepth - 1); !st) {
    return base::Error::Wrap(st.error(), "object value refused");
  }
  return {};
}

std::string FormatCreationTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1500
  // ms, secs is -1 and frac -500; the correction makes them -2 and 500, the same instant with a
  // fraction that can be printed.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Padding to three digits comes before trimming, so 120 ms gives .12 while 5 ms gives .005. The
  // trimming loop ends because a non-zero fraction has a non-zero digit.
  if (frac != 0) {
    std::string digits = fmt::format("{:03d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, as dividing a negative offset would put a minus into both
    // parts. An offset of -12600 seconds becomes 3 hours and 30 minutes, written -03:30.
    const long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

namespace {

// Calls `read(buffer, count)` until `n` bytes are in `out`, a read ends
// (0) or fails other than by a signal; the number of bytes read.
template <typename Read>
std::size_t read_fully(unsigned char* out, std::size_t n, Read read) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = read(out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (!(r < 0 && errno == EINTR)) {
      break;
    }
  }
  return got;
}

// Fills `out` from the kernel's random source: getrandom, or /dev/urandom
// where the kernel has no getrandom. False when neither gives the bytes.
bool random_bytes(unsigned char* out, std::size_t n) {
  // A short result is not continued: the second source fills the whole buffer again from its
  // start.
  if (read_fully(out, n, [](unsigned char* p, std::size_t k) { return ::getrandom(p, k, 0); }) == n) return true;
  const base::FileDescriptor fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const int raw = fd.get();
  return read_fully(out, n, [raw](unsigned char* p, std::size_t k) { return ::read(raw, p, k); }) == n;
}

// Last resort when the kernel gives no random bytes: distinct per call and
// per process (a counter, the clock, the process ID, mixed), not secret.
void fallback_bytes(unsigned char* out, std::size_t n) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = counter.fetch_add(1) ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32);
  for (std::size_t i = 0; i < n; ++i) {
    // A new 64-bit word is mixed for every eight bytes and handed out lowest byte first, so a
    // 16-byte request takes two rounds, at i = 0 and i = 8.
    if (i % 8 == 0) {  // splitmix64
      x += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      x ^= z ^ (z >> 31);
    }
    out[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
  }
}

}  // namespace

std::string NewUuid() {
  unsigned char raw[16];
  if (!random_bytes(raw, sizeof raw)) fallback_bytes(raw, sizeof raw);
  // Only the top bits are replaced, the rest stays random: 0xff becomes 0x4f here, and 0xbf in
  // byte 8. The third group thus starts with 4 and the fourth with 8, 9, a or b.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[raw[i] >> 4];
    text += kHex[raw[i] & 0x0f];
  }
  return text;
}

}  // namespace bus
