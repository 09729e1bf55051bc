#include "base/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>

#include "base/json_writer.hpp"
#include "base/line_write.hpp"
#include "base/text.hpp"

namespace base::logging {

namespace {

constexpr std::int64_t kNoFixedTime = std::numeric_limits<std::int64_t>::min();

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_format{static_cast<int>(Format::kText)};
std::atomic<bool> g_report_caller{false};
std::atomic<std::int64_t> g_fixed_time_ms{kNoFixedTime};  // ms since the epoch

std::mutex g_sink_mu;  // guards g_sink and serialises writes
std::shared_ptr<Sink> g_sink;

constexpr std::size_t kMessageWidth = 44;
// Outside text (a heater's name, an answer of the heater cloud) can be long:
// a message or a field value is cut past this many bytes, with a mark.
constexpr std::size_t kMaxTextBytes = 4096;

int color_of(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace: return 37;
    case Level::kWarning: return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic: return 31;
    case Level::kInfo: return 36;
  }
  return 36;
}

std::int64_t now_ms() {
  std::int64_t fixed = g_fixed_time_ms.load();
  if (fixed != kNoFixedTime) return fixed;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local time as date, separator, time and a trimmed fraction of up to three
// digits (".12" for 120 ms, nothing for 0 ms). No zone.
std::string timestamp(std::int64_t ms_total, char separator) {
  std::int64_t secs = ms_total / 1000;
  int ms = static_cast<int>(ms_total % 1000);
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

// Characters counted the way a reader sees them: UTF-8 continuation bytes do
// not count.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool needs_quoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}


// Appends `s` with control characters (U+0000-U+001F, U+007F, U+0080-U+009F)
// written as backslash escapes and bytes that are not UTF-8 as \xNN, so that
// no outside text can start a line or steer a terminal. With `quoted`, '"'
// and '\' are escaped too (the text goes between double quotes). Output past
// `limit` bytes stops at a whole character and is marked as cut.
void escape_into(std::string& out, std::string_view s, bool quoted, std::size_t limit) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < s.size();) {
    if (out.size() - start >= limit) {
      out += fmt::format("... [cut, {} bytes in all]", s.size());
      return;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      std::size_t n = base::json::Utf8Sequence(s, i, cp);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (cp < 0xA0) {
        out += fmt::format("\\u{:04x}", cp);
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
}

// Whether the text holds a control character or a byte past ASCII that the
// escaping would change (the common case, plain ASCII, is copied as it is).
bool needs_escaping(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c >= 0x7F;
  });
}

// The message as written in the text form: escaped, and cut past kMaxTextBytes.
std::string text_message(std::string_view msg) {
  if (msg.size() <= kMaxTextBytes && !needs_escaping(msg)) return std::string(msg);
  std::string out;
  escape_into(out, msg, false, kMaxTextBytes);
  return out;
}

// A text for the JSON form, cut at a whole character once what the JSON
// writer makes of it (escapes, U+FFFD for a byte that is not UTF-8) passes
// kMaxTextBytes; the writer escapes the rest.
std::string json_text(std::string_view s) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (written >= kMaxTextBytes) return fmt::format("{}... [cut, {} bytes in all]", s.substr(0, i), s.size());
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      written += c < 0x20 ? 6 : 1;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = base::json::Utf8Sequence(s, i, cp);
    written += n == 0 ? 3 : n;
    i += n == 0 ? 1 : n;
  }
  return std::string(s);
}

// Fields by key, sorted; a key given twice keeps its last value.
std::map<std::string, std::string> field_map(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) out.insert_or_assign(f.key, f.value);
  return out;
}

std::string format_text(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                        bool caller, std::int64_t ms) {
  int color = color_of(level);
  std::string level_text(LevelName(level));
  std::transform(level_text.begin(), level_text.end(), level_text.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  level_text.resize(std::min<std::size_t>(level_text.size(), 4));
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}]", color, level_text, timestamp(ms, 'T'));
  if (caller) out += fmt::format("{}:{} {}()", loc.file_name(), loc.line(), CallerFunction(loc.function_name()));
  out += ' ';
  const std::string shown = text_message(msg);
  out += shown;
  std::size_t n = char_count(shown);
  if (n < kMessageWidth) out.append(kMessageWidth - n, ' ');
  out += ' ';
  for (const auto& [key, value] : field_map(fields)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, key);
    if (!needs_quoting(value) && value.size() <= kMaxTextBytes) {
      out += value;
    } else {
      out += '"';
      escape_into(out, value, true, kMaxTextBytes);
      out += '"';
    }
  }
  out += '\n';
  return out;
}

std::string format_json(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                        bool caller, std::int64_t ms) {
  base::json::Json obj = base::json::Json::object();
  for (const auto& [key, value] : field_map(fields)) {
    bool clash = key == "time" || key == "level" || key == "msg" || (caller && (key == "func" || key == "file"));
    obj[clash ? "fields." + key : key] = json_text(value);
  }
  obj["time"] = timestamp(ms, ' ');
  obj["level"] = std::string(LevelName(level));
  obj["msg"] = json_text(msg);
  if (caller) {
    obj["func"] = CallerFunction(loc.function_name());
    obj["file"] = fmt::format("{}:{}", loc.file_name(), loc.line());
  }
  auto text = base::json::Write(obj);
  std::string out = text ? *text : fmt::format("{{\"msg\":\"failed to format log entry: {}\"}}", text.error().text());
  out += '\n';
  return out;
}

bool g_stderr_torn = false;  // guarded by g_sink_mu: standard error's last line is cut short

// Whether standard error is the journal's stream: not yet decided (the first
// entry there decides), no, yes.
enum class Journal : int { kUnknown, kNo, kYes };
std::atomic<int> g_journal{static_cast<int>(Journal::kUnknown)};

bool stderr_is_journal() {
  int state = g_journal.load();
  if (state == static_cast<int>(Journal::kUnknown)) {
    DetectJournal();
    state = g_journal.load();
  }
  return state == static_cast<int>(Journal::kYes);
}

// Writes `text`, an entry at `level`, to standard error with one write call,
// so that a line is whole or cut short but never mixed with another
// writer's; after a cut (a full pipe or disk behind it) the next text starts
// on a fresh line. When standard error is the journal the entry begins with
// its priority. A failure is dropped: there is nowhere left to report it.
void write_stderr(Level level, std::string_view text) {
  if (!stderr_is_journal()) {
    (void)logging::WriteLine(STDERR_FILENO, text, g_stderr_torn);
    return;
  }
  std::string prefixed = fmt::format("<{}>", SyslogPriority(level));
  prefixed.append(text);
  (void)logging::WriteLine(STDERR_FILENO, prefixed, g_stderr_torn);
}

// The fall-back to standard error of a sink that failed; guarded by g_sink_mu.
std::chrono::milliseconds g_sink_retry = kDefaultSinkRetry;
bool g_sink_failed = false;
std::chrono::steady_clock::time_point g_sink_next_try;

std::string format_entry(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                         bool caller, std::int64_t ms);

// Called with g_sink_mu held.
void write_entry_locked(Level level, const std::string& entry) {
  if (!g_sink) {
    write_stderr(level, entry);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (g_sink_failed && now < g_sink_next_try) {
    write_stderr(level, entry);
    return;
  }
  auto st = g_sink->Write(entry);
  const auto here = std::source_location::current();
  if (st) {
    if (g_sink_failed) {
      g_sink_failed = false;
      write_stderr(Level::kInfo, format_entry(Level::kInfo, "Writing to log " + g_sink->Name() + " again", {}, here,
                                g_report_caller.load(), now_ms()));
    }
    return;
  }
  g_sink_next_try = now + g_sink_retry;
  if (!g_sink_failed) {
    g_sink_failed = true;
    write_stderr(Level::kWarning, format_entry(
        Level::kWarning,
        fmt::format("Failed to write to log {}, logging to standard error; the file is tried again in {} s",
                    g_sink->Name(), std::chrono::duration_cast<std::chrono::seconds>(g_sink_retry).count()),
        {{"error", st.error()}}, here, g_report_caller.load(), now_ms()));
  }
  write_stderr(level, entry);
}

void write_entry(Level level, const std::string& entry) {
  std::lock_guard lk(g_sink_mu);
  write_entry_locked(level, entry);
}

std::string format_entry(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                         bool caller, std::int64_t ms) {
  return GetFormat() == Format::kJson ? format_json(level, msg, fields, loc, caller, ms)
                                      : format_text(level, msg, fields, loc, caller, ms);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  escape_into(out, s, true, std::string::npos);
  out += '"';
  return out;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view name) {
  auto is = [name](std::string_view level) { return base::EqualsIgnoringCase(name, level); };
  if (is("panic")) return Level::kPanic;
  if (is("fatal")) return Level::kFatal;
  if (is("error")) return Level::kError;
  if (is("warn") || is("warning")) return Level::kWarning;
  if (is("info")) return Level::kInfo;
  if (is("debug")) return Level::kDebug;
  if (is("trace")) return Level::kTrace;
  return std::nullopt;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }
void SetFormat(Format format) { g_format.store(static_cast<int>(format)); }
Format GetFormat() { return static_cast<Format>(g_format.load()); }
void SetReportCaller(bool on) { g_report_caller.store(on); }
bool ReportCaller() { return g_report_caller.load(); }

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_sink_mu);
  std::swap(g_sink, sink);
  g_sink_failed = false;
  return sink;
}

void SetSinkRetry(std::chrono::milliseconds period) {
  std::lock_guard lk(g_sink_mu);
  g_sink_retry = period;
}

void SetFixedTime(std::optional<std::chrono::system_clock::time_point> time) {
  g_fixed_time_ms.store(time ? std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count()
                             : kNoFixedTime);
}

int SyslogPriority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarning: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug:
    case Level::kTrace: return 7;
  }
  return 6;
}

namespace {

// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view value(journal_stream);
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = decimal(value.substr(0, colon));
  const auto inode = decimal(value.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // dev_t and ino_t are 64 bits wide on the hub too (large file support);
  // compared as such, never narrowed.
  return static_cast<std::uint64_t>(st.st_dev) == *device && static_cast<std::uint64_t>(st.st_ino) == *inode;
}

void DetectJournal() {
  const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  g_journal.store(static_cast<int>(journal ? Journal::kYes : Journal::kNo));
}

void Log(Level level, std::string_view msg, const Fields& fields, std::source_location loc) {
  if (Enabled(level)) {
    std::int64_t ms = now_ms();
    bool caller = g_report_caller.load();
    write_entry(level, format_entry(level, msg, fields, loc, caller, ms));
  }
  if (level == Level::kFatal) {
    // Leave at once: other threads keep running, and the exit handlers would
    // tear down state (this logger's sink among it) under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (level == Level::kPanic) throw PanicError{std::string(msg)};
}

void Fatal(std::string_view m, const Fields& f, std::source_location l) {
  Log(Level::kFatal, m, f, l);
  std::_Exit(1);
}

void FatalExit(int status, std::string_view m, const Fields& f, std::source_location l) {
  if (Enabled(Level::kFatal)) write_entry(Level::kFatal, format_entry(Level::kFatal, m, f, l, g_report_caller.load(), now_ms()));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string CallerFunction(std::string_view sig) {
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // Cut the parameter list (and any qualifiers after it) unless the name ends
  // in a lambda's "<lambda(...)>", whose parentheses belong to the name.
  std::size_t close = sig.rfind(')');
  if (close != std::string_view::npos && sig.find('>', close) == std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') {
        ++depth;
      } else if (sig[i] == '(' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: everything up to the last blank outside brackets.
  int depth = 0;
  for (std::size_t i = sig.size(); i-- > 0;) {
    char c = sig[i];
    if (c == '>' || c == ')') ++depth;
    else if (c == '<' || c == '(') --depth;
    else if (c == ' ' && depth == 0) return std::string(sig.substr(i + 1));
  }
  return std::string(sig);
}

}  // namespace base::logging
