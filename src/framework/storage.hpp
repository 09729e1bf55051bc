#pragma once
// Configuration storage: keeps one record in step with up to three JSON files
// in the app's work directory (W/defaults/F installed with the app, W/data/F
// written by the app, and W/data/F.bak, the data file as it was before the
// last save).
//
// Loading layers the files: defaults first, the data file on top, so a data
// file holds only what differs. A data file that cannot be read falls back to
// the backup, and failing that to the defaults alone. Saving copies the
// current data file to the backup (only when it reads back whole) before
// replacing it. Both files are replaced atomically (WriteFileAtomically), so a
// kill or power cut at any moment leaves each one old or new, never torn.
//
// The storage does not know the record's shape: the record implements
// `storage::Record` (decode a document onto itself, encode itself), and the
// overlay helpers below give every record the same decoding rules:
//   - a key present sets the field, an absent key keeps the current value,
//     keys that match no field are ignored;
//   - keys match a field's key exactly or, failing that, regardless of case;
//   - a list replaces the whole list, a nested record is merged field by field;
//   - null leaves a text, number, boolean or record unchanged and empties a
//     list;
//   - a JSON value of the wrong type for a field is an error (fields decoded
//     before it stay applied); integers are strict: a fraction or an
//     out-of-range number is an error.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace storage {

// A record the storage can fill and write.
class Record {
 public:
  virtual ~Record() = default;
  // Decodes `document` onto the record as an overlay (rules above). On
  // failure, fields decoded before the faulty one keep their new values.
  virtual bus::Status Overlay(const nlohmann::json& document) = 0;
  // The record as a JSON object, keys in the record's declared order.
  virtual bus::Result<nlohmann::ordered_json> ToJson() const = 0;
  // The keys of the record's top level; a file's other keys are named in a
  // warning. Empty: the record does not say, and nothing is named.
  virtual std::vector<std::string_view> Keys() const { return {}; }
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Fills the record from its files. Takes the storage's lock.
  virtual bus::Status Load() = 0;
  // What the last Load found beside its outcome: unknown keys (a file's in
  // key order) and fall-backs, one text each, files in the order read.
  virtual std::vector<std::string> Warnings() const { return {}; }
  // The record given at construction. Takes no lock: the record's owner
  // guards its fields.
  virtual Record& Model() = 0;
  // Backs up the data file, then writes the record to it (tab-indented, no
  // trailing newline). A data file that already holds exactly the record's
  // bytes is left alone, and no backup is made of it. Creates the data directory (0770) and files (0660)
  // when missing. Takes the storage's lock.
  //
  // The backup is refreshed only from a data file that parses; a torn or
  // unreadable data file leaves the backup as it was (with a warning) and is
  // replaced all the same. Each file is written through
  // WriteFileAtomically.
  virtual bus::Status Save() = 0;
};

struct Paths {
  std::string data;
  std::string backup;
  std::string defaults;  // empty: the storage has no defaults file
};

// The three paths for work directory `workdir` and file name `filename`:
// workdir/data/filename, the same with ".bak" appended, and
// workdir/defaults/filename, each cleaned lexically ("./" gives
// data/filename).
Paths MakePaths(std::string_view workdir, std::string_view filename);

// Touches no file and cannot fail. `model` must outlive the storage.
std::unique_ptr<Storage> New(Record& model, std::string_view workdir, std::string_view filename);
// The same with explicit paths.
std::unique_ptr<Storage> NewAt(Record& model, Paths paths);

// Far beyond any configuration, manifest or hub information file, small
// beside a hub's memory.
inline constexpr std::size_t kMaxFileBytes = 8u << 20;

// Attached to the error of a load that failed on a value of the wrong type
// (the file parsed, the record refused a value).
class WrongTypeDetail : public bus::ErrorDetail {};
inline bool IsWrongType(const bus::Error& e) { return e.Detail<WrongTypeDetail>() != nullptr; }

// The key of `known` that `key` most resembles (edit distance, letter case
// ignored) when it is close enough to be a slip: at most two edits, and
// fewer than half the key's length. Empty when none is.
std::string_view ClosestKey(std::string_view key, const std::vector<std::string_view>& known);

// Reads a whole regular file of at most `max_bytes`. Nothing blocks: the file
// is opened without waiting (a FIFO, a device or a socket in its place is
// refused, not read). Errors: "open <path>: <reason>", "open <path>: not a
// regular file but a FIFO" (a directory, a character device, ...),
// "read <path>: <reason>", "read <path>: file larger than N bytes".
bus::Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kMaxFileBytes);


// Appended to a file's path to name the temporary file it is written to.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Replaces the file at `path` with `bytes`: writes path + kTemporarySuffix in
// the same directory (created with `mode`, narrowed by the umask), flushes
// it to disk, renames it over `path` and flushes the directory. A kill at any
// moment leaves `path` with its old or its new content; a leftover temporary
// file from such a kill is removed by the next write. Errors name the
// failing call: "open|write|fsync|close|rename|unlink <path>: <reason>".
bus::Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// ---------------------------------------------------------------------------
// Overlay decoding helpers, shared by every stored or received record.

// Thrown by the helpers below while a document is decoded; the function that
// started the decoding catches it and returns an Error. `what()` reads
// "cannot unmarshal <what> into field <path> of type <type>".
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string found, std::string type, std::string path = {});
  const std::string& found() const { return found_; }
  const std::string& type() const { return type_; }
  const std::string& path() const { return path_; }
  // The same error one level further out: "key.path".
  DecodeError Within(std::string_view key) const;

 private:
  std::string found_;
  std::string type_;
  std::string path_;
};

// The member of `object` named `key`: an exact match first, else a member
// whose name equals `key` regardless of ASCII letter case. nullptr when there
// is none or `object` is not an object.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// Decoding of one JSON value onto one field.
void DecodeValue(const nlohmann::json& value, std::string& out);
void DecodeValue(const nlohmann::json& value, bool& out);
void DecodeValue(const nlohmann::json& value, std::int32_t& out);
void DecodeValue(const nlohmann::json& value, std::int64_t& out);
void DecodeValue(const nlohmann::json& value, double& out);

// Records provide `void DecodeRecord(const nlohmann::json& object, T& out)`
// beside them (found by argument-dependent lookup); it decodes the members of
// an object onto `out` with DecodeField.
template <typename T>
  requires std::is_class_v<T>
void DecodeValue(const nlohmann::json& value, T& out);

// A list that remembers whether it was absent/null (nullopt) or [].
template <typename T>
void DecodeValue(const nlohmann::json& value, std::optional<std::vector<T>>& out);

// Decodes object[key] (matched as FindKey does) onto `field` when present.
template <typename T>
void DecodeField(const nlohmann::json& object, std::string_view key, T& field) {
  const nlohmann::json* value = FindKey(object, key);
  if (value == nullptr) return;
  try {
    DecodeValue(*value, field);
  } catch (const DecodeError& e) {
    throw e.Within(key);
  }
}

// Name of a JSON value's kind for error texts: "number 21.5", "string", ...
std::string DescribeValue(const nlohmann::json& value);

template <typename T>
  requires std::is_class_v<T>
void DecodeValue(const nlohmann::json& value, T& out) {
  if (value.is_null()) return;
  if (!value.is_object()) throw DecodeError(DescribeValue(value), "object");
  DecodeRecord(value, out);
}

template <typename T>
void DecodeValue(const nlohmann::json& value, std::optional<std::vector<T>>& out) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_array()) throw DecodeError(DescribeValue(value), "list");
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    DecodeValue(element, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// A list written as null when absent, [] when present and empty.
template <typename T>
nlohmann::ordered_json EncodeList(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : *list) array.push_back(item);
  return array;
}

}  // namespace storage
