#include "framework/storage.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/directories.hpp"
#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/logger.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

namespace storage {
namespace {

constexpr mode_t kDirMode = 0770;   // the data file holds the broker password
constexpr mode_t kFileMode = 0660;

base::Error os_error(std::string_view op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

enum class Presence { kAbsent, kPresent };

// A path that does not exist, or is a directory, counts as absent.
base::Result<Presence> file_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Presence::kAbsent;
    return base::Error::Wrap(os_error("stat", path, err),
                            "storage: cannot verify existence of a configuration file at path {}", path);
  }
  if (S_ISDIR(st.st_mode)) return Presence::kAbsent;
  return Presence::kPresent;
}

// The file's text as it goes into an error, with the values of members whose
// name mentions a password replaced by "***": those errors end up in the log.
std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    // A string literal: copy it and remember its content.
    const std::size_t start = i++;
    while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
    i = std::min(i + 1, text.size());
    const std::string_view literal = text.substr(start, i - start);
    out.append(literal);
    std::string lowered(literal);
    for (char& c : lowered) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (lowered.find("password") == std::string::npos) continue;
    // A key? Then mask the string value after the colon.
    std::size_t j = i;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    std::size_t k = j + 1;
    while (k < text.size() && text[k] != '"') k += (text[k] == '\\') ? 2 : 1;
    out.append(text.substr(i, j - i));
    out.append("\"***\"");
    i = std::min(k + 1, text.size());
  }
  return out;
}

constexpr std::string_view kRejectedInfix = ".rejected-";

// The numbers of the refused data files kept beside `paths.data`, ascending.
// A directory that cannot be listed holds none.
std::vector<std::uint32_t> kept_rejected(const Paths& paths) {
  std::vector<std::uint32_t> numbers;
  const std::string dir = base::ParentPath(paths.data);
  const std::string prefix = std::string(base::FileName(paths.data)) + std::string(kRejectedInfix);
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return numbers;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    // Only what this storage writes: 1 to 9 digits, no leading zero (a
    // temporary file of a write in progress has a suffix and is no copy).
    if (digits.size() > 9 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint32_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    numbers.push_back(n);
  }
  ::closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

class FileStorage final : public Storage {
 public:
  FileStorage(Record& model, Paths paths, Use use) : paths_(std::move(paths)), use_(use), model_(model) {}

  base::Status Load() override {
    std::lock_guard guard(lock_);
    warnings_.clear();
    rejected_.reset();
    auto data = file_exists(paths_.data);
    if (!data) return data.error();
    Presence defaults = Presence::kAbsent;
    if (!paths_.defaults.empty()) {
      auto d = file_exists(paths_.defaults);
      if (!d) return d.error();
      defaults = *d;
    }
    if (*data == Presence::kAbsent && defaults == Presence::kAbsent) {
      if (!paths_.defaults.empty()) {
        return base::Error::Format("storage: no configuration files were found at paths: {}, {}",
                                  paths_.data, paths_.defaults);
      }
      return {};
    }
    if (defaults == Presence::kPresent) {
      if (auto s = LoadFile(paths_.defaults); !s) return s;
      if (*data == Presence::kAbsent) return {};
    }
    auto s = LoadData();
    if (s) return {};
    if (defaults == Presence::kPresent && (use_ == Use::kReadOnly || !IsWrongType(s.error()))) {
      const std::string line =
          "storage: failed to read the configuration file at path " + paths_.data + ", falling back to defaults";
      base::logging::Error(line, {{"error", s.error()}});
      warnings_.push_back(line + ": " + s.error().text());
      return {};
    }
    return s;
  }

  Record& Model() override { return model_; }

  std::vector<std::string> Warnings() const override {
    std::lock_guard guard(lock_);
    return warnings_;
  }

  base::Status Save() override {
    std::lock_guard guard(lock_);
    if (use_ == Use::kReadOnly) {
      return base::Error::Format("storage: the configuration file at path {} is only read, never saved", paths_.data);
    }
    const std::string dir = base::ParentPath(paths_.data);
    if (auto s = base::MakeDirectories(dir, kDirMode, /*sync_new=*/true); !s) {
      return base::Error::Wrap(s.error(), "storage: cannot create a configuration directory at path {}", dir);
    }
    auto encoded = Encode();
    if (!encoded) {
      return base::Error::Wrap(encoded.error(), "storage: cannot marshal a configuration file at path {}",
                              paths_.data);
    }
    auto kept = KeepRejected();
    if (!kept) return kept.error();
    // The data file is the refused one: the backup stays the copy the load ran on.
    auto held = *kept ? base::Result<bool>(false) : MakeBackup(*encoded);
    if (!held) return base::Error::Wrap(held.error(), "storage: failed to make a configuration backup");
    // The data file already holds exactly these bytes: nothing is written.
    if (*held) return {};
    if (auto s = base::WriteFileAtomically(paths_.data, *encoded, kFileMode); !s) {
      return base::Error::Wrap(s.error(), "storage: cannot save a configuration file at path {}", paths_.data);
    }
    return {};
  }

 private:
  // `read`, when given, receives the file's bytes once they are read.
  base::Status LoadFile(const std::string& path, std::string* read = nullptr) {
    auto bytes = base::ReadFile(path);
    if (!bytes) {
      return base::Error::Wrap(bytes.error(), "storage: cannot load a configuration file from path {}", path);
    }
    if (read != nullptr) *read = *bytes;
    const std::function<void()> undo = model_.Checkpoint();
    base::Status decoded;
    bool parsed = false;
    try {
      auto document = base::json::Parse(*bytes);
      parsed = document.ok();
      decoded = document ? model_.Overlay(*document) : base::Status(document.error());
      if (decoded) note_unknown_keys(*document, path);
    } catch (const std::exception& e) {
      decoded = base::Error(e.what());
    }
    if (!decoded) {
      undo();
      auto e = base::Error::Wrap(decoded.error(),
                                "storage: cannot unmarshal a configuration file from path {} with contents '{}'",
                                path, mask_secrets(*bytes));
      if (parsed) e.Attach(std::make_shared<WrongTypeDetail>());
      return e;
    }
    return {};
  }

  // Keys matched exactly or regardless of case are the record's (base::FindKey).
  // A file is outside input: past kMaxKeysNamed unknown keys the rest are
  // counted in one line.
  void note_unknown_keys(const nlohmann::json& document, const std::string& path) {
    constexpr std::size_t kMaxKeysNamed = 16;
    const std::vector<std::string_view> known = model_.Keys();
    if (known.empty() || !document.is_object()) return;
    std::size_t unknown = 0;
    for (auto it = document.begin(); it != document.end(); ++it) {
      const std::string& key = it.key();
      const bool matched = std::any_of(known.begin(), known.end(),
                                       [&](std::string_view k) { return base::EqualsIgnoringCase(k, key); });
      if (matched || ++unknown > kMaxKeysNamed) continue;
      std::string text = fmt::format("storage: unknown key {} in {}", base::logging::Quote(key), path);
      if (const std::string_view close = ClosestKey(key, known); !close.empty()) {
        text += fmt::format(" (did you mean \"{}\"?)", close);
      }
      text += "; it is ignored";
      warnings_.push_back(std::move(text));
    }
    if (unknown > kMaxKeysNamed) {
      warnings_.push_back(fmt::format("storage: {} more unknown keys in {} are ignored", unknown - kMaxKeysNamed, path));
    }
  }

  base::Status LoadData() {
    std::string bytes;
    auto data = LoadFile(paths_.data, &bytes);
    if (data) return {};
    // A saved record's data file of the wrong type falls back to a sound
    // backup only; when the backup cannot be read either, the load fails
    // with the data file's error, the one the operator has to mend.
    const bool kept_for_the_backup = use_ == Use::kSaved && IsWrongType(data.error());
    auto backup = file_exists(paths_.backup);
    if (!backup) return backup.error();
    if (*backup == Presence::kAbsent) return data;
    if (auto s = LoadFile(paths_.backup); !s) return kept_for_the_backup ? data : s;
    const std::string line =
        "storage: failed to read the configuration file at path " + paths_.data + ", falling back to last backup";
    base::logging::Error(line, {{"error", data.error()}});
    warnings_.push_back(line + ": " + data.error().text());
    if (kept_for_the_backup) {
      const std::vector<std::uint32_t> kept = kept_rejected(paths_);
      Rejected r{std::move(bytes), RejectedPath(paths_, kept.empty() ? 1 : kept.back() + 1)};
      warnings_.push_back(fmt::format("storage: the refused configuration file at path {} is kept as {} before a "
                                      "save replaces it",
                                      paths_.data, r.kept_as));
      rejected_ = std::move(r);
    }
    return {};
  }

  // Keeps the data file refused by the last Load aside, when the data file
  // still holds it. Returns whether it did: the save then replaces it
  // without a backup. Older copies past kKeptRejected are removed.
  base::Result<bool> KeepRejected() {
    if (!rejected_) return false;
    auto now = base::ReadFile(paths_.data);
    if (!now || *now != rejected_->bytes) {
      rejected_.reset();  // changed since the load: an ordinary save
      return false;
    }
    if (auto s = base::WriteFileAtomically(rejected_->kept_as, rejected_->bytes, kFileMode); !s) {
      return base::Error::Wrap(s.error(), "storage: cannot keep the refused configuration file at path {} as {}",
                              paths_.data, rejected_->kept_as);
    }
    base::logging::Warn("storage: kept the refused configuration file at path " + paths_.data + " as " +
                        rejected_->kept_as);
    std::vector<std::uint32_t> kept = kept_rejected(paths_);
    for (std::size_t i = 0; i + kKeptRejected < kept.size(); ++i) {
      const std::string old = RejectedPath(paths_, kept[i]);
      if (::unlink(old.c_str()) != 0) {
        base::logging::Warn("storage: cannot remove an older refused configuration file",
                            {{"error", os_error("unlink", old, errno)}});
      }
    }
    rejected_.reset();
    return true;
  }

  // Copies the data file to the backup, but only a data file that reads back
  // whole: a torn one (left by an older version or a damaged disk) would
  // replace the one good copy that a load falls back to. A data file that
  // cannot be read at all (not a regular file, no permission) keeps the
  // backup too, and the save goes on: it replaces the data file with one the
  // adapter can read again, so a change saved now is still there after a
  // restart.
  //
  // Only a data file about to be replaced by different bytes is copied:
  // returns true, with nothing written, when it already holds `replacement`.
  base::Result<bool> MakeBackup(const std::string& replacement) {
    auto exists = file_exists(paths_.data);
    if (!exists) return exists.error();
    if (*exists == Presence::kAbsent) return false;
    auto bytes = base::ReadFile(paths_.data);
    if (!bytes) {
      base::logging::Warn("storage: the configuration file at path " + paths_.data +
                        " cannot be read; the backup is kept as it is",
                    {{"error", bytes.error()}});
      return false;
    }
    if (*bytes == replacement) return true;
    if (auto whole = base::json::Validate(*bytes); !whole) {
      base::logging::Warn("storage: the configuration file at path " + paths_.data +
                        " does not read back whole; the backup is kept as it is",
                    {{"error", whole.error()}});
      return false;
    }
    if (auto s = base::WriteFileAtomically(paths_.backup, *bytes, kFileMode); !s) return s.error();
    return false;
  }

  base::Result<std::string> Encode() const {
    auto j = model_.ToJson();
    if (!j) return j.error();
    return base::json::Write(*j, base::json::Style::kIndented);
  }

  // A data file refused for a value of the wrong type, not yet kept aside.
  struct Rejected {
    std::string bytes;    // as the load read them
    std::string kept_as;  // RejectedPath
  };

  mutable std::mutex lock_;  // held for the whole of Load and of Save; guards warnings_ and rejected_
  const Paths paths_;
  const Use use_;
  Record& model_;
  std::vector<std::string> warnings_;  // of the last Load
  std::optional<Rejected> rejected_;   // of the last Load, until a save keeps it
};

std::string join_path(std::string_view workdir, std::string_view folder, std::string_view filename) {
  std::string out = base::NormalPath(base::JoinPath(base::JoinPath(workdir, folder), filename));
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Paths MakePaths(std::string_view workdir, std::string_view filename) {
  Paths paths;
  paths.data = join_path(workdir, "data", filename);
  paths.backup = paths.data + ".bak";
  paths.defaults = join_path(workdir, "defaults", filename);
  return paths;
}

std::string RejectedPath(const Paths& paths, std::uint32_t n) {
  return paths.data + std::string(kRejectedInfix) + std::to_string(n);
}

std::unique_ptr<Storage> New(Record& model, std::string_view workdir, std::string_view filename, Use use) {
  return NewAt(model, MakePaths(workdir, filename), use);
}

std::unique_ptr<Storage> NewAt(Record& model, Paths paths, Use use) {
  return std::make_unique<FileStorage>(model, std::move(paths), use);
}

std::string_view ClosestKey(std::string_view key, const std::vector<std::string_view>& known) {
  auto lower = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); };
  // Levenshtein distance over one row; keys are short.
  auto distance = [&](std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        const std::size_t substitution = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
        row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  // Outside text of any length: a key far longer than every known one is no slip.
  if (key.size() > 256) return {};
  std::string_view best;
  std::size_t best_distance = 3;
  for (std::string_view k : known) {
    const std::size_t d = distance(key, k);
    if (d < best_distance && d * 2 < key.size()) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace storage
