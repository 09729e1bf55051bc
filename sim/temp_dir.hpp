#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
//   sim::TempDir dir("adax-storage");
// Tests use it as test_support::TempDir from tests/support/files.hpp, beside
// that header's whole-file helpers:
//   test_support::write_file(dir.path() / "data/config.json", "{}");
//   test_support::read_file(dir.path() / "data/config.json");

#include <algorithm>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sim {

class TempDir {
 public:
  // Throws std::runtime_error when the directory cannot be created.
  // A '/' in the prefix (a parameterised test's name) becomes '_'.
  explicit TempDir(std::string prefix) {
    std::replace(prefix.begin(), prefix.end(), '/', '_');
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a directory like " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sim
