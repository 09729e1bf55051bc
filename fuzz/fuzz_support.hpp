#pragma once
// What the fuzz targets share: the input as text, a check that stops the run
// with a message (libFuzzer keeps the input that got there), and a private
// work directory per fuzzing process for the targets that read files.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when `condition` does not hold.
inline void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
  }
}

// A directory of this process under the temporary directory, made at the
// first call; the fuzzer's processes each have their own. Left behind when
// the run ends (a crash never cleans up), so it lives under $TMPDIR.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/adax-fuzz-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "cannot create a work directory");
    return pattern;
  }();
  return dir;
}

// Writes `content` to `path`, replacing it.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  Require(static_cast<bool>(out), "cannot write a work file");
}

}  // namespace fuzz
