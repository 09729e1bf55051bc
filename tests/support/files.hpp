#pragma once
// Temporary directories and whole-file reads and writes for tests.
//   test_support::TempDir dir("adax-storage");
//   test_support::write_file(dir.path() / "data/config.json", "{}");
//   EXPECT_EQ(test_support::read_file(dir.path() / "data/config.json"), "{}");

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/temp_dir.hpp"

namespace test_support {

using sim::TempDir;

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `text` as the whole file, creating the directories above it.
// Throws std::runtime_error when the file cannot be written, so that a test
// never runs on a file it believes is there.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Leaves a Unix socket's file at `path` (the socket itself is closed).
// False when the path is too long for a socket or the bind fails.
inline bool make_socket_file(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace test_support
