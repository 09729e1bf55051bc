#pragma once
// The process-wide logger: levels, an atomic level, structured fields, a text
// form and a JSON form, written whole to standard error or to a sink such as
// the size-rotating log file.
//
//   logging::Info("<main> build version: " + version);
//   logging::Error("<QUIBRouter> loading manifest", {{"error", err}});
//
// Text form, one line per entry (colour codes are always written):
//   \x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.12] <poller> tick<padding to 44> \x1b[36mkey\x1b[0m=value
// With caller reporting on, "<file>:<line> <function>()" follows the closing
// bracket of the time stamp directly.
// JSON form, one object per line, keys sorted: the fields plus "level", "msg"
// and "time" ("2024-03-05 14:07:09.12"), and "file" and "func" with caller
// reporting on. A field whose key clashes with one of these is kept under
// "fields.<key>".
//
// Messages and field values may carry outside text (a heater's name, an
// answer of the heater cloud): the text form writes their control characters
// as backslash escapes ("\n", "\r", "\t", "\x1b", "\x00", ...) and bytes that
// are not UTF-8 as "\xNN", so no entry spans two lines or steers a terminal;
// the JSON form escapes them as JSON does. Past 4 KiB (as written) a message
// or value is cut at a whole character and ends in "... [cut, N bytes in all]".
//
// Under systemd standard error may be the journal's stream: JOURNAL_STREAM
// then holds "DEVICE:INODE" of that stream. When they are those of standard
// error, every entry written there begins with the syslog priority of its
// level ("<3>" for an error, see SyslogPriority), which the journal takes off
// and files the entry under; the rest of the entry is the same. A sink (the
// log file) never gets the prefix.

#include <atomic>
#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base::logging {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level's lower-case name: "panic" … "warning" … "trace".
std::string_view LevelName(Level level);

// Accepts, regardless of case, panic, fatal, error, warn, warning, info, debug
// and trace.
std::optional<Level> ParseLevel(std::string_view name);

// The text in double quotes with backslash escapes: control characters
// escaped, printable UTF-8 kept, bytes that are not UTF-8 written as \xNN.
std::string Quote(std::string_view text);

struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const base::Error& e) : key(std::move(k)), value(e.text()) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>)
  Field(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// Where formatted entries go. Write gets one whole entry, line break included.
// A sink that fails returns the error, and the logger falls back to standard
// error: one warning there names the sink and the reason, the entry and those
// after it go to standard error, and the sink is tried again once the retry
// period (SetSinkRetry) has passed since the failure; a sink that works again
// gets a line saying so on standard error and every entry from then on.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view entry) = 0;
  // What the warning of a failure names: a log file's path.
  virtual std::string Name() const { return "the log sink"; }
};

enum class Format { kText, kJson };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormat(Format format);
Format GetFormat();
// Adds the calling function and its file and line to every entry.
void SetReportCaller(bool on);
bool ReportCaller();
// nullptr writes to standard error again. Returns the sink it replaced
// (nullptr: standard error), so that it can be put back. The new sink is
// used at once, also when the one it replaces had failed.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// How long after a failure the sink is tried again (entries meanwhile go to
// standard error). Zero tries it with every entry.
inline constexpr std::chrono::milliseconds kDefaultSinkRetry = std::chrono::seconds(60);
void SetSinkRetry(std::chrono::milliseconds period);

// Pins the time written into entries (tests compare entries byte for byte);
// std::nullopt returns to the system clock.
void SetFixedTime(std::optional<std::chrono::system_clock::time_point> time);

// The syslog priority of a level: panic and fatal 2 (critical), error 3,
// warning 4, info 6, debug and trace 7.
int SyslogPriority(Level level);

// Whether `journal_stream` (JOURNAL_STREAM's value: device and inode in
// decimal, "DEVICE:INODE") names the file that descriptor `fd` is open on.
// nullptr, a malformed value or one naming another file: false.
bool IsJournalStream(const char* journal_stream, int fd);

// Reads JOURNAL_STREAM and standard error again and decides whether entries
// on standard error carry the priority prefix. The first entry written to
// standard error decides it by itself; a process that points standard error
// elsewhere afterwards (a test) calls this.
void DetectJournal();

// Writes one entry if the level is enabled. Fatal exits with status 1 after
// writing (FatalExit with the status given); Panic throws PanicError after
// writing.
void Log(Level level, std::string_view msg, const Fields& fields = {},
         std::source_location loc = std::source_location::current());

inline void Panic(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kPanic, m, f, l); }
[[noreturn]] void Fatal(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current());
[[noreturn]] void FatalExit(int status, std::string_view m, const Fields& f = {},
                            std::source_location l = std::source_location::current());
inline void Error(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kError, m, f, l); }
inline void Warn(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kWarning, m, f, l); }
inline void Info(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kInfo, m, f, l); }
inline void Debug(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kDebug, m, f, l); }
inline void Trace(std::string_view m, const Fields& f = {}, std::source_location l = std::source_location::current()) { Log(Level::kTrace, m, f, l); }

struct PanicError {
  std::string message;
};

// The qualified name of a function from the compiler's full signature:
// "void adapter::Router::Handle(const Message&) const" gives
// "adapter::Router::Handle". Lambdas keep their "::<lambda()>" suffix.
std::string CallerFunction(std::string_view signature);

}  // namespace base::logging
