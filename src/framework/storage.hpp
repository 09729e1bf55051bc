#pragma once
// Configuration storage: keeps one record in step with up to three JSON files
// in the app's work directory (W/defaults/F installed with the app, W/data/F
// written by the app, and W/data/F.bak, the data file as it was before the
// last save).
//
// Loading layers the files: defaults first, the data file on top, so a data
// file holds only what differs. A data file that cannot be read falls back to
// the backup, and failing that to the defaults alone. A file the load refuses
// leaves the record as it was before that file, so the next layer applies to
// what the layers below gave. A file that parses but holds a value of the
// wrong type is refused as `Use` says. Saving copies the
// current data file to the backup (only when it reads back whole) before
// replacing it. Both files are replaced atomically (base::WriteFileAtomically), so a
// kill or power cut at any moment leaves each one old or new, never torn.
//
// The storage does not know the record's shape: the record implements
// `storage::Record` (decode a document onto itself, encode itself), with the
// overlay rules of base/record_decoding.hpp that every record follows.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace storage {

// A record the storage can fill and write.
class Record {
 public:
  virtual ~Record() = default;
  // Decodes `document` onto the record as an overlay (rules above). On
  // failure, fields decoded before the faulty one keep their new values.
  virtual base::Status Overlay(const nlohmann::json& document) = 0;
  // The record as a JSON object, keys in the record's declared order.
  virtual base::Result<nlohmann::ordered_json> ToJson() const = 0;
  // The keys of the record's top level; a file's other keys are named in a
  // warning. Empty: the record does not say, and nothing is named.
  virtual std::vector<std::string_view> Keys() const { return {}; }
  // The record's values as they are now; calling the result puts them back.
  // A load takes one before each file and undoes a file it refuses.
  virtual std::function<void()> Checkpoint() = 0;
};

// What the storage's record is for, which decides what a load does with a
// file that parses but holds a value the record cannot take.
enum class Use {
  // The record is saved over its data file. Such a data file falls back to a
  // sound backup only: the defaults alone would run on other settings and be
  // saved over the operator's file. The refused file is kept aside before a
  // save replaces it (RejectedPath, the newest kKeptRejected of them); with
  // no sound backup the load fails with it. Such a backup or defaults file
  // fails the load.
  kSaved,
  // The record is only read, and Save refuses: such a data file or backup is
  // passed over like an unreadable one, to the next layer. Such a defaults
  // file fails the load.
  kReadOnly,
};

// How many refused data files are kept aside; an older one is removed when a
// newer one is kept.
inline constexpr int kKeptRejected = 3;

class Storage {
 public:
  virtual ~Storage() = default;
  // Fills the record from its files. Takes the storage's lock.
  virtual base::Status Load() = 0;
  // What the last Load found beside its outcome: unknown keys (a file's in
  // key order) and fall-backs, one text each, files in the order read.
  virtual std::vector<std::string> Warnings() const { return {}; }
  // The record given at construction. Takes no lock: the record's owner
  // guards its fields.
  virtual Record& Model() = 0;
  // Backs up the data file, then writes the record to it (tab-indented, no
  // trailing newline). A data file the last Load refused for a value of the
  // wrong type is first kept aside (the save fails when it cannot be), and
  // the backup, the copy the load ran on, is left as it is. A data file that already holds exactly the record's
  // bytes is left alone, and no backup is made of it. Creates the data directory (0770) and files (0660)
  // when missing. Takes the storage's lock.
  //
  // The backup is refreshed only from a data file that parses; a torn or
  // unreadable data file leaves the backup as it was (with a warning) and is
  // replaced all the same. Each file is written through
  // base::WriteFileAtomically.
  virtual base::Status Save() = 0;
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

// Where the refused data file number `n` is kept: the data path with
// ".rejected-<n>" appended (data/config.json.rejected-1). Numbers grow, so
// the highest is the newest.
std::string RejectedPath(const Paths& paths, std::uint32_t n);

// Touches no file and cannot fail. `model` must outlive the storage.
std::unique_ptr<Storage> New(Record& model, std::string_view workdir, std::string_view filename,
                             Use use = Use::kSaved);
// The same with explicit paths.
std::unique_ptr<Storage> NewAt(Record& model, Paths paths, Use use = Use::kSaved);

// Attached to the error of a load that failed on a value of the wrong type
// (the file parsed, the record refused a value).
class WrongTypeDetail : public base::ErrorDetail {};
inline bool IsWrongType(const base::Error& e) { return e.Detail<WrongTypeDetail>() != nullptr; }

// The key of `known` that `key` most resembles (edit distance, letter case
// ignored) when it is close enough to be a slip: at most two edits, and
// fewer than half the key's length. Empty when none is.
std::string_view ClosestKey(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace storage
