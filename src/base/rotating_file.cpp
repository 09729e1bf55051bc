#include "base/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/directories.hpp"
#include "base/file_kind.hpp"
#include "base/files.hpp"
#include "base/line_write.hpp"
#include "base/path_text.hpp"

namespace base::logging {

namespace {

// The log may name the hub's devices and carry error texts: not for others.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::string_view kStampPattern = "0000-00-00T00-00-00.000";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The rotation time stamp in UTC, computed without time_t so it holds past
// 2038 on 32-bit targets.
std::string utc_stamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

bool is_stamp(std::string_view s) {
  if (s.size() != kStampPattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampPattern[i] == '0' ? !digit : s[i] != kStampPattern[i]) return false;
  }
  return true;
}

// Opens `path` for appending without waiting (a FIFO or a device would block
// the writer, and with it every thread that logs), keeping it only when it
// is a regular file.
base::RegularOpen open_regular(const std::string& path, int flags, mode_t create_mode) {
  return base::OpenRegular(path, flags | O_WRONLY | O_APPEND, create_mode);
}

// Whether the file at `path` (of `size` bytes) ends with a line break: a line
// torn by an earlier process must not run into the next one. A file that
// cannot be read counts as whole.
bool ends_line(const std::string& path, std::uint64_t size) {
  if (size == 0) return true;
  const base::FileDescriptor fd = base::OpenRegular(path, O_RDONLY).fd;
  if (!fd) return true;
  char last = '\n';
  return ::pread(fd.get(), &last, 1, static_cast<off_t>(size - 1)) != 1 || last == '\n';
}

// Whether `name` in `dir` is a regular file, a symbolic link followed;
// `type` is what the directory listing said (DT_UNKNOWN when it says nothing).
bool is_regular_entry(const std::string& dir, const char* name, unsigned char type) {
  if (type == DT_REG) return true;
  if (type != DT_UNKNOWN && type != DT_LNK) return false;
  struct stat st {};
  return ::stat(base::JoinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

RotatingFile::RotatingFile(std::string path, std::uint64_t max_bytes, int max_backups, Clock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFile::~RotatingFile() { close_file(); }

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point time) const {
  const std::string_view ext = base::FileExtension(path_);
  std::string base(base::FileName(path_));
  base.resize(base.size() - ext.size());
  return base::JoinPath(base::ParentPath(path_), base + "-" + utc_stamp(time) + std::string(ext));
}

base::Status RotatingFile::Write(std::string_view entry) {
  std::lock_guard lk(mu_);
  std::uint64_t n = entry.size();
  if (n > max_bytes_) {
    return base::Error::Format("write length {} exceeds maximum file size {}", n, max_bytes_);
  }
  if (!fd_) {
    if (auto st = open_existing_or_new(n); !st) return st;
  }
  if (size_ + n + (torn_ ? 1 : 0) > max_bytes_) {
    if (auto st = rotate(); !st) return st;
  }
  // One write call per entry: an entry is in the file whole, or (when the
  // disk fills up in the middle of it) cut short, never interleaved. After a
  // cut the next entry starts on a line of its own.
  const LineWrite w = WriteLine(fd_.get(), entry, torn_);
  if (w.written < 0) return base::Error::Format("write {}: {}", path_, errno_text(errno));
  size_ += static_cast<std::uint64_t>(w.written);
  if (static_cast<std::uint64_t>(w.written) < w.wanted) {
    return base::Error::Format("write {}: {} of {} bytes written", path_, w.written, w.wanted);
  }
  return {};
}

base::Status RotatingFile::open_existing_or_new(std::uint64_t incoming) {
  base::RegularOpen file = open_regular(path_, 0, 0);
  if (file.other) {
    return base::Error::Format("log file {} is not a regular file but {}", path_, base::FileKind(*file.other));
  }
  if (!file.fd) {
    const int err = file.error;
    if (err == ENOENT || err == ENOTDIR) return open_new();
    // The existing file cannot be written: move it aside and start a new one.
    if (err == EACCES || err == EPERM || err == EROFS) return open_new();
    return base::Error::Format("error getting log file info: open {}: {}", path_, errno_text(err));
  }
  if (file.size + incoming > max_bytes_) {
    file.fd.reset();
    return rotate();
  }
  fd_ = std::move(file.fd);
  size_ = file.size;
  torn_ = !ends_line(path_, file.size);
  return {};
}

base::Status RotatingFile::open_new() {
  if (auto made = base::MakeDirectories(base::ParentPath(path_), kDirMode, /*sync_new=*/false); !made) {
    return base::Error::Wrap(made.error(), "can't make directories for new logfile");
  }
  // A new file is never more open than kFileMode, also when the file it
  // replaces was.
  mode_t mode = kFileMode;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return base::Error::Format("log file {} is not a regular file but {}", path_, base::FileKind(st.st_mode));
    }
    mode = st.st_mode & kFileMode;
    auto time = clock_();
    std::string backup = BackupName(time);
    // Never overwrite an earlier backup made within the same millisecond.
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      time += std::chrono::milliseconds(1);
      backup = BackupName(time);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return base::Error::Format("can't rename log file: rename {} {}: {}", path_, backup,
                                errno_text(errno));
    }
  }
  base::RegularOpen file = open_regular(path_, O_CREAT | O_TRUNC, mode);
  if (file.other) {
    return base::Error::Format("log file {} is not a regular file but {}", path_, base::FileKind(*file.other));
  }
  if (!file.fd) {
    return base::Error::Format("can't open new logfile: open {}: {}", path_, errno_text(file.error));
  }
  fd_ = std::move(file.fd);
  size_ = 0;
  torn_ = false;
  remove_old_backups();
  return {};
}

base::Status RotatingFile::rotate() {
  close_file();
  return open_new();
}

void RotatingFile::remove_old_backups() {
  if (max_backups_ <= 0) return;
  const std::string_view ext = base::FileExtension(path_);
  std::string prefix(base::FileName(path_));
  prefix.resize(prefix.size() - ext.size());
  prefix += '-';
  std::string dir = base::ParentPath(path_);
  if (dir.empty()) dir = ".";

  std::vector<std::pair<std::string, std::string>> backups;  // time stamp, path
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
    std::string stamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    if (!is_stamp(stamp) || !is_regular_entry(dir, e->d_name, e->d_type)) continue;
    backups.emplace_back(std::move(stamp), base::JoinPath(dir, name));
  }
  ::closedir(listing);
  if (backups.size() <= static_cast<std::size_t>(max_backups_)) return;
  // The stamps sort in time order as text; newest first.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = static_cast<std::size_t>(max_backups_); i < backups.size(); ++i) {
    (void)::unlink(backups[i].second.c_str());
  }
}

void RotatingFile::close_file() { fd_.reset(); }

}  // namespace base::logging
