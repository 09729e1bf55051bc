#pragma once
// Finds the parts of a bus payload without decoding it: the top-level keys of
// a message, the members of an object and the elements of an array, each as
// a raw slice of the text. A value is skipped by its structure only (strings
// with their escapes, balanced brackets, scalar tokens), so a broken value
// deep inside does not keep the other keys from being found; the slices are
// decoded one by one afterwards. Nesting deeper than json::kMaxDepth levels
// (the walked object or array counts as one) is a fault of its own, which
// the reader refuses outright. Nothing here recurses.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_reader.hpp"

namespace bus::scan {

// Decodes a JSON string slice (quotes included): escapes decoded, UTF-8 and
// control characters checked. Nothing when the slice is not one JSON string.
std::optional<std::string> DecodeString(std::string_view raw);

// One member of an object: its decoded name and the raw text of its value.
struct Member {
  std::string name;
  std::string_view value;
};

// The cursor of a walk over an object or an array, and how the walk ended.
class Walk {
 public:
  // After Next returned false: the fault, or none at the proper end.
  const std::optional<base::Error>& fault() const { return fault_; }
  // Whether the fault is nesting beyond the limit.
  bool too_deep() const { return too_deep_; }
  // The name of the member whose value was followed by stray bytes (the
  // fault); that member is not handed out.
  const std::optional<std::string>& stray_after() const { return stray_after_; }

 protected:
  Walk(std::string_view text, std::string_view what) : text_(text), what_(what) {}
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  bool fail_malformed(std::string_view shape);
  bool fail_not(std::string_view shape);
  // Skips the value at the cursor and gives its slice; nothing at a fault.
  std::optional<std::string_view> next_value();

  std::string_view text_;
  std::string_view what_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::optional<base::Error> fault_;
  bool too_deep_ = false;
  std::optional<std::string> stray_after_;
};

// Walks the members of an object in document order:
//   scan::ObjectWalk walk(text, "props");
//   for (scan::Member m; walk.Next(m);) ...
//   if (walk.fault()) ...
class ObjectWalk : public Walk {
 public:
  // `what` names the value in error texts ("val", "props").
  ObjectWalk(std::string_view text, std::string_view what) : Walk(text, what) {}
  // The next member; false at the end of the object or at a fault.
  bool Next(Member& member);
};

// Walks the elements of an array in order, like ObjectWalk.
class ArrayWalk : public Walk {
 public:
  ArrayWalk(std::string_view text, std::string_view what) : Walk(text, what) {}
  bool Next(std::string_view& element);
};

// Finds the first occurrence of each of `names` at the top level of the
// object `payload`: found[k] is the raw value of names[k], or nothing. A
// structural fault ends the scan quietly and keeps what was found before it
// (a payload that is no object gives nothing). It is an error only when the
// payload nests deeper than json::kMaxDepth levels (its own object
// included), or when the first value of one of `names` is followed by stray
// bytes ({"val":{} x}), so that a broken value is never taken for a whole one.
base::Status ScanTopLevel(std::string_view payload, std::span<const std::string_view> names,
                    std::span<std::optional<std::string_view>> found);

}  // namespace bus::scan
