#include "adapter/mem_stats.hpp"

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADAX_ASAN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ADAX_ASAN_ALLOCATOR 1
#endif
#ifdef ADAX_ASAN_ALLOCATOR
// The sanitizer runtime's allocator figures (its public interface; the header
// that declares them is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_heap_size();
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file_descriptor.hpp"
#include "base/logger.hpp"

namespace adapter {

namespace {

// The number after "Threads:" in /proc/self/status, or 0. Read with plain
// system calls: the C++ library's streams would bring their pages (and
// their locale's) into memory for one line.
std::uint32_t live_threads() {
  const base::FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[4096];
  std::size_t used = 0;
  while (used < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + used, sizeof buf - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  const std::string_view text(buf, used);
  const auto at = text.find("\nThreads:");
  if (at == std::string_view::npos) return 0;
  std::uint32_t threads = 0;
  bool digits = false;
  for (std::size_t i = at + 9; i < text.size() && text[i] != '\n'; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '9' || threads > 100000000u) return 0;
    threads = threads * 10 + static_cast<std::uint32_t>(c - '0');
    digits = true;
  }
  return digits ? threads : 0;
}

}  // namespace

MemFigures ReadMemFigures() {
  MemFigures f;
#if defined(ADAX_ASAN_ALLOCATOR)
  // The address sanitizer replaces malloc; ask its allocator instead.
  f.alloc_bytes = __sanitizer_get_current_allocated_bytes();
  f.sys_bytes = __sanitizer_get_heap_size();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  // Large blocks are mapped outside the arenas, so hblkhd is added to both figures.
  f.alloc_bytes = static_cast<std::uint64_t>(mi.uordblks) + mi.hblkhd;
  f.sys_bytes = static_cast<std::uint64_t>(mi.arena) + mi.hblkhd;
#elif defined(__GLIBC__)
  struct mallinfo mi = mallinfo();
  // These fields are int. The step through unsigned stops sign extension: 3 GiB, held as
  // -1073741824, becomes 3221225472 again.
  f.alloc_bytes = static_cast<std::uint64_t>(static_cast<unsigned>(mi.uordblks)) + static_cast<unsigned>(mi.hblkhd);
  f.sys_bytes = static_cast<std::uint64_t>(static_cast<unsigned>(mi.arena)) + static_cast<unsigned>(mi.hblkhd);
#endif
  f.threads = live_threads();
  return f;
}

std::string FormatMemFigures(const MemFigures& f) {
  std::map<std::string, std::string> entries = {
      {"alloc", fmt::format("{} MB", f.alloc_bytes >> 20)},
      {"total_alloc", fmt::format("{} MB", f.total_alloc_bytes >> 20)},
      {"sys", fmt::format("{} MB", f.sys_bytes >> 20)},
      {"gc_cycles", fmt::format("{}", f.gc_cycles)},
      {"threads", fmt::format("{}", f.threads)},
  };
  std::string out = "map[";
  for (const auto& [key, value] : entries) {
    // "map[" is 4 characters, so only the first entry gets no space before it.
    if (out.size() > 4) out += ' ';
    out += key + ":" + value;
  }
  out += ']';
  return out;
}

void LogMemFigures() {
  if (base::logging::GetLevel() != base::logging::Level::kTrace) return;
  base::logging::Info("<mem> stats: " + FormatMemFigures(ReadMemFigures()));
}

}  // namespace adapter
