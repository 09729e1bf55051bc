/*
 * Formats log entries as coloured text or JSON and writes each one whole to the installed sink, or
 * to standard error when there is none. Log reads the atomic settings without a lock, formats the
 * entry, then takes the sink mutex only for the write. Fatal and panic entries end in an exit or
 * an exception whether or not they were written. MemorySink is a sink that collects entries under
 * its own mutex.
 */
#include "bus/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bus/json_writer.hpp"

namespace logging {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_format{static_cast<int>(Format::kText)};
std::atomic<bool> g_report_caller{false};

std::mutex g_sink_mu;  // guards g_sink and serialises writes
std::shared_ptr<Sink> g_sink;

// The results are ANSI foreground colour codes, placed in the escape sequences of format_text.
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

// Local time as date, separator, time and a trimmed fraction of up to three
// digits (".12" for 120 ms, nothing for 0 ms). No zone.
std::string timestamp(std::chrono::system_clock::time_point now, char separator) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ms_total / 1000;
  int ms = static_cast<int>(ms_total % 1000);
  // Division truncates toward zero, so times before the epoch give a negative remainder. For -1
  // ms, secs 0 and ms -1 become -1 and 999.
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
    // Padding to three digits comes before trimming, so 50 ms gives "050" and then ".05", not
    // ".5".
    std::string frac = fmt::format("{:03}", ms);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once and the padding in format_text follows characters, not bytes.
std::size_t rune_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// An empty value returns false and is printed as nothing after the equals sign. Bytes outside
// ASCII are not plain, so such text is quoted.
bool needs_quoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// A double-quoted text with backslash escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall into the
  // control-character escape; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
  }
  out += '"';
  return out;
}

std::string short_function(const char* fn) { return fn ? fn : ""; }

// The pointers refer into `fields`, which must outlive the result. The stable sort keeps fields
// with equal keys in the order the caller gave them.
std::vector<const Field*> sorted_fields(const Fields& fields) {
  std::vector<const Field*> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  return out;
}

std::string format_text(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                        bool caller, std::chrono::system_clock::time_point now) {
  int color = color_of(level);
  std::string level_text(LevelName(level));
  std::transform(level_text.begin(), level_text.end(), level_text.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  // Cuts the name to four letters, so "WARNING" shows as "WARN" and "ERROR" as "ERRO".
  level_text.resize(std::min<std::size_t>(level_text.size(), 4));
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}]", color, level_text, timestamp(now, 'T'));
  if (caller) out += fmt::format("{}:{} {}()", loc.file_name(), loc.line(), short_function(loc.function_name()));
  out += ' ';
  out += msg;
  std::size_t n = rune_count(msg);
  // Pads short messages to 44 characters so that the fields line up: an 8-character message gets
  // 36 spaces, a longer one none.
  if (n < 44) out.append(44 - n, ' ');
  out += ' ';
  for (const Field* f : sorted_fields(fields)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, f->key);
    out += needs_quoting(f->value) ? quote(f->value) : f->value;
  }
  out += '\n';
  return out;
}

std::string format_json(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc,
                        bool caller, std::chrono::system_clock::time_point now) {
  bus::json::Json obj = bus::json::Json::object();
  // A repeated key keeps its last value. The fixed keys are assigned afterwards, so a field named
  // "time", "level" or "msg" is overwritten.
  for (const auto& f : fields) obj[f.key] = f.value;
  obj["time"] = timestamp(now, ' ');
  obj["level"] = std::string(LevelName(level));
  obj["msg"] = std::string(msg);
  if (caller) {
    obj["func"] = short_function(loc.function_name());
    obj["file"] = fmt::format("{}:{}", loc.file_name(), loc.line());
  }
  auto text = bus::json::Write(obj);
  std::string out = text ? *text : fmt::format("{{\"msg\":\"failed to format log entry: {}\"}}", text.error().text());
  out += '\n';
  return out;
}

void write_entry(const std::string& entry) {
  // Held during the sink's Write, so entries never interleave. A sink must therefore not log from
  // Write, as that would lock this mutex again on the same thread.
  std::lock_guard lk(g_sink_mu);
  if (!g_sink) {
    std::fwrite(entry.data(), 1, entry.size(), stderr);
    std::fflush(stderr);
    return;
  }
  if (auto st = g_sink->Write(entry); !st) {
    // Goes straight to standard error, because calling Log here would deadlock on the held mutex.
    std::fprintf(stderr, "Failed to write to log, %s\n", st.error().text().c_str());
  }
}

}  // namespace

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
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
// Lower numbers are more severe: at kInfo (4), kWarning (3) passes and kDebug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }
void SetFormat(Format format) { g_format.store(static_cast<int>(format)); }
void SetReportCaller(bool on) { g_report_caller.store(on); }

void SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_sink_mu);
  // Drops the old sink's reference with the lock held, so a sink's destructor must not log either.
  g_sink = std::move(sink);
}

void Log(Level level, std::string_view msg, const Fields& fields, std::source_location loc) {
  if (Enabled(level)) {
    auto now = std::chrono::system_clock::now();
    bool caller = g_report_caller.load();
    std::string entry = static_cast<Format>(g_format.load()) == Format::kJson
                            ? format_json(level, msg, fields, loc, caller, now)
                            : format_text(level, msg, fields, loc, caller, now);
    write_entry(entry);
  }
  // Outside the level check on purpose of control flow: a fatal entry that the level suppresses
  // still exits, and a suppressed panic still throws.
  if (level == Level::kFatal) std::exit(1);
  if (level == Level::kPanic) throw PanicError{std::string(msg)};
}

void Fatal(std::string_view m, const Fields& f, std::source_location l) {
  Log(Level::kFatal, m, f, l);
  // Log already exits for kFatal but is not declared noreturn; the exit below keeps this
  // function's own promise not to return.
  std::exit(1);
}

bus::Status MemorySink::Write(std::string_view entry) {
  std::lock_guard lk(mu_);
  entries_.emplace_back(entry);
  return {};
}

std::vector<std::string> MemorySink::Entries() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller can walk it while other threads go on logging.
  return entries_;
}

bool MemorySink::Contains(std::string_view text) const {
  std::lock_guard lk(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const std::string& e) { return e.find(text) != std::string::npos; });
}

void MemorySink::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

}  // namespace logging
