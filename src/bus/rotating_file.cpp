/*
 * Appends log entries to a size-limited file and moves full files aside as time-stamped backups. A
 * write opens the file on first use, rotates when the entry would not fit, then appends, all under
 * one mutex. Each new file passes through open_new, which renames what is in the way, creates the
 * replacement and prunes old backups. A negative descriptor means that no file is open, and the
 * tracked size must match the open file because rotation depends on it.
 */
#include "bus/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace logging {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::string_view kStampPattern = "0000-00-00T00-00-00.000";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The rotation time stamp in UTC, computed without time_t so it holds past
// 2038 on 32-bit targets.
std::string utc_stamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds down even before the epoch, so ms - day below is a time of day from 0 up to just
  // under 24 hours.
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Checks only the shape, digits and separators in their places; a month of 99 would pass.
bool is_stamp(std::string_view s) {
  if (s.size() != kStampPattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampPattern[i] == '0' ? !digit : s[i] != kStampPattern[i]) return false;
  }
  return true;
}

// Creates every missing directory of `dir` with mode 0755.
bus::Status make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const auto& part : dir) {
    // Builds the path one level at a time: for /a/b it tries /, then /a, then /a/b. Levels that
    // exist report EEXIST and are passed over.
    partial /= part;
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return bus::Error::Format("can't make directories for new logfile: mkdir {}: {}", partial.string(),
                                errno_text(errno));
    }
  }
  // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
  // directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return bus::Error::Format("can't make directories for new logfile: {} is not a directory", dir.string());
  }
  return {};
}

}  // namespace

RotatingFile::RotatingFile(fs::path path, std::uint64_t max_bytes, int max_backups, Clock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFile::~RotatingFile() { close_file(); }

// Puts the stamp between base name and extension: hub.log becomes hub- followed by the stamp and
// .log. remove_old_backups takes names apart by the same pattern, so the two must change together.
fs::path RotatingFile::BackupName(std::chrono::system_clock::time_point time) const {
  std::string ext = path_.extension().string();
  std::string base = path_.filename().string();
  base.resize(base.size() - ext.size());
  return path_.parent_path() / (base + "-" + utc_stamp(time) + ext);
}

bus::Status RotatingFile::Write(std::string_view entry) {
  std::lock_guard lk(mu_);
  std::uint64_t n = entry.size();
  // Refused before any file is touched, since even an empty file could not hold the entry.
  if (n > max_bytes_) {
    return bus::Error::Format("write length {} exceeds maximum file size {}", n, max_bytes_);
  }
  if (fd_ < 0) {
    if (auto st = open_existing_or_new(n); !st) return st;
  }
  // An entry may fill the file exactly: with a limit of 100 and 90 bytes written, 10 more fit and
  // 11 cause a rotation. If the rotation fails, the descriptor stays closed and the next write
  // tries to open again.
  if (size_ + n > max_bytes_) {
    if (auto st = rotate(); !st) return st;
  }
  const char* p = entry.data();
  std::size_t left = entry.size();
  // write may accept only part of the entry. The size grows with each part, so it stays right even
  // if a later part fails.
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return bus::Error::Format("write {}: {}", path_.string(), errno_text(errno));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
    size_ += static_cast<std::uint64_t>(w);
  }
  return {};
}

bus::Status RotatingFile::open_existing_or_new(std::uint64_t incoming) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a directory; open_new then reports that through
    // make_dirs.
    if (errno == ENOENT || errno == ENOTDIR) return open_new();
    return bus::Error::Format("error getting log file info: stat {}: {}", path_.string(), errno_text(errno));
  }
  // Keeps a directory or device at this path from being renamed as if it were a log.
  if (!S_ISREG(st.st_mode)) {
    return bus::Error::Format("log file {} is not a regular file", path_.string());
  }
  // Tests the size before opening, so a file left nearly full by an earlier run is rotated
  // straight away.
  if (static_cast<std::uint64_t>(st.st_size) + incoming > max_bytes_) return rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // The existing file cannot be written: move it aside and start a new one.
    return open_new();
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

bus::Status RotatingFile::open_new() {
  if (auto st = make_dirs(path_.parent_path()); !st) return st;
  mode_t mode = kFileMode;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // The replacement asks for the permission bits of the file it replaces, so a mode set by an
    // administrator carries over, subject to the umask.
    mode = st.st_mode & 07777;
    auto time = clock_();
    fs::path backup = BackupName(time);
    // Never overwrite an earlier backup made within the same millisecond.
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      // Moves the stamp on by a millisecond for each name already taken, so the backup's stamp can
      // run slightly ahead of the clock.
      time += std::chrono::milliseconds(1);
      backup = BackupName(time);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return bus::Error::Format("can't rename log file: rename {} {}: {}", path_.string(), backup.string(),
                                errno_text(errno));
    }
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return bus::Error::Format("can't open new logfile: open {}: {}", path_.string(), errno_text(errno));
  }
  fd_ = fd;
  size_ = 0;
  // Pruning runs after the new file is in use, and its failures do not reach the writer.
  remove_old_backups();
  return {};
}

bus::Status RotatingFile::rotate() {
  close_file();
  return open_new();
}

void RotatingFile::remove_old_backups() {
  // Zero or a negative count keeps all backups.
  if (max_backups_ <= 0) return;
  std::string ext = path_.extension().string();
  std::string prefix = path_.filename().string();
  prefix.resize(prefix.size() - ext.size());
  prefix += '-';
  fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();

  std::vector<std::pair<std::string, fs::path>> backups;  // time stamp, path
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test makes sure that prefix and extension do not overlap and that something is
    // left between them. For hub.log, a backup name has 4 + 23 + 4 = 31 characters.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (!is_stamp(stamp) || !it->is_regular_file(ec)) continue;
    backups.emplace_back(stamp, it->path());
  }
  if (backups.size() <= static_cast<std::size_t>(max_backups_)) return;
  // The stamps sort in time order as text; newest first.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With a limit of 3 and five backups, entries 3 and 4 are removed, the two oldest.
  for (std::size_t i = static_cast<std::size_t>(max_backups_); i < backups.size(); ++i) {
    fs::remove(backups[i].second, ec);
  }
}

// Resetting the descriptor makes a second call harmless and tells Write to open the file again.
void RotatingFile::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace logging
