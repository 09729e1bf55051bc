#pragma once
// Errors as values. An Error carries its text and, when it wraps another
// error, that cause; Result<T> holds either a value or an Error.

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What a failure carries beside its text for callers that decide by it (the
// heater cloud client's status and Retry-After, for example). A layer derives
// its own record from it; Error::Detail<T>() finds it again.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Formats the text and appends ": <cause text>", keeping the cause.
  template <typename... Args>
  static Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    Error e(fmt::format(format, std::forward<Args>(args)...) + ": " + cause.text());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

  // Attaches a detail record; the text stays as it is.
  Error& Attach(std::shared_ptr<const ErrorDetail> detail) {
    detail_ = std::move(detail);
    return *this;
  }

  // The first detail of type D along the chain, this error first, or nullptr.
  template <typename D>
  const D* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// Either a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                    // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT(implicit)

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
