#pragma once
// The process-wide logger: levels, an atomic level, structured fields, a text
// form and a JSON form, written whole to standard error or to a sink such as
// the size-rotating log file.
//
//   logging::Info("<main> build version: " + version);
//   logging::Error("<QUIBRouter> loading manifest", {{"error", err}});

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "bus/error.hpp"

namespace logging {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level's lower-case name: "panic" … "warning" … "trace".
std::string_view LevelName(Level level);

// Accepts, regardless of case, panic, fatal, error, warn, warning, info, debug
// and trace.
std::optional<Level> ParseLevel(std::string_view name);

struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const bus::Error& e) : key(std::move(k)), value(e.text()) {}
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// Where formatted entries go. Write gets one whole entry, line break included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bus::Status Write(std::string_view entry) = 0;
};

enum class Format { kText, kJson };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormat(Format format);
void SetReportCaller(bool on);
// nullptr writes to standard error again.
void SetSink(std::shared_ptr<Sink> sink);

// Writes one entry if the level is enabled. Fatal exits with status 1 after
// writing; Panic throws PanicError after writing.
void Log(Level level, std::string_view msg, const Fields& fields = {},
         std::source_location loc = std::source_location::current());

inline void Panic(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kPanic, m, f, l); }
[[noreturn]] void Fatal(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current());
inline void Error(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kError, m, f, l); }
inline void Warn(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kWarning, m, f, l); }
inline void Info(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kInfo, m, f, l); }
inline void Debug(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kDebug, m, f, l); }
inline void Trace(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kTrace, m, f, l); }

struct PanicError {
  std::string message;
};

// Keeps every entry in memory; tests install it to see what was logged.
class MemorySink : public Sink {
 public:
  bus::Status Write(std::string_view entry) override;
  std::vector<std::string> Entries() const;
  // True when some entry contains `text`.
  bool Contains(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace logging
