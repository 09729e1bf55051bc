#pragma once
// A log sink that writes to a file and rotates it by size.
//
// The file is opened on the first write (missing directories are created with
// mode 0750, the file with 0640) and appended to when it exists. Only a
// regular file is written: a FIFO, a device or a directory in its place is an
// error, and nothing the sink opens can block it. When a write would take the file
// past the size limit, the file is renamed to
// "<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (rotation time in UTC, same directory,
// "adax.log" -> "adax-2024-03-05T13-07-09.120.log") and a new file is started;
// of the rotated files only the newest `max_backups` are kept (0 keeps all).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "base/logger.hpp"

namespace base::logging {

class RotatingFile : public Sink {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 5ull * 1024 * 1024;
  static constexpr int kDefaultMaxBackups = 2;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit RotatingFile(std::string path, std::uint64_t max_bytes = kDefaultMaxBytes,
                        int max_backups = kDefaultMaxBackups, Clock clock = nullptr);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one entry into the current file with one write call, rotating
  // first when the entry would not fit. An entry larger than the limit is
  // refused. An entry cut short (a full disk) is an error, and the next
  // entry then starts on a fresh line.
  base::Status Write(std::string_view entry) override;
  // The log file's path.
  std::string Name() const override { return path_; }

  // The name a file rotated at `time` gets.
  std::string BackupName(std::chrono::system_clock::time_point time) const;

 private:
  base::Status open_existing_or_new(std::uint64_t incoming);
  base::Status open_new();
  base::Status rotate();
  void remove_old_backups();
  void close_file();

  std::string path_;
  std::uint64_t max_bytes_;
  int max_backups_;
  Clock clock_;

  std::mutex mu_;  // guards everything below
  base::FileDescriptor fd_;
  std::uint64_t size_ = 0;
  bool torn_ = false;  // the file does not end with a line break
};

}  // namespace base::logging
