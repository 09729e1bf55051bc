#pragma once
// What the app tells the hub about its link to the heater cloud: the error
// that every app state snapshot carries ("last_error_text",
// "last_error_code"), and the log of polls that fail the same way again and
// again.
//
//   cloud::LinkHealth health;
//   health.ReportTo(&lifecycle);            // the snapshots carry the error from now on
//   health.TokenRefused(401);               // "hub token refused" (the client)
//   health.PollFailed("<poller> getting state", error);   // the poller
//   health.Answered();                      // any call answered: the error ends
//
// The error told, the latest one winning:
// - "hub token refused" (kTokenRefusedCode): the partner proxy refused a call
//   with the hub token (401 or 403) and no new token helped; told at once;
// - after `failed_polls` polls in a row (2) that failed in any way, what the
//   latest one met: "heater cloud unreachable" (kUnreachableCode: no
//   connection, no whole answer in time), "heater cloud answered status N"
//   (kStatusCode, N its HTTP status; a 401 or 403 is "hub token refused"),
//   "heater cloud answer unreadable" (kUnreadableCode: an answer that is no
//   record of the call, or too large to read).
// The next poll that is answered ends it; a refused hub token also ends with
// any call the partner proxy answers (2xx). A poll stopped by the process's
// stop neither counts nor breaks the row. The error is logged
// once when it begins ("<client> heater cloud error begins: hub token
// refused", error level) and once when it ends ("<client> heater cloud
// error ends: ...", info level). The four states are never touched.
//
// A poll's failure is logged with the poller's line at error level. When
// the next poll fails the same way (the same line, and the same kind of
// failure: the same status, or both time-outs, ...), it is not logged again;
// instead "<line> (the same for N polls)", N counting the whole row, comes at
// most once per `summary_every` (an hour), and once more when the row ends
// (another failure, or an answered poll) with polls not yet told.
//
// Safe on any thread; the clock is injectable.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cloud/pace_gate.hpp"
#include "framework/lifecycle.hpp"

namespace cloud {

inline constexpr char kTokenRefusedText[] = "hub token refused";
inline constexpr char kTokenRefusedCode[] = "HUB_TOKEN_REFUSED";
inline constexpr char kUnreachableText[] = "heater cloud unreachable";
inline constexpr char kUnreachableCode[] = "HEATER_CLOUD_UNREACHABLE";
inline constexpr char kStatusCode[] = "HEATER_CLOUD_STATUS";
inline constexpr char kUnreadableText[] = "heater cloud answer unreadable";
inline constexpr char kUnreadableCode[] = "HEATER_CLOUD_ANSWER_UNREADABLE";
// The text of kStatusCode for an answer with `status`.
std::string StatusErrorText(std::int32_t status);

class LinkHealth {
 public:
  struct Options {
    SteadyNow now;  // empty: the steady clock
    std::chrono::steady_clock::duration summary_every = std::chrono::hours(1);
    std::int32_t failed_polls = 2;
  };

  explicit LinkHealth(Options options);
  LinkHealth() : LinkHealth(Options{}) {}

  LinkHealth(const LinkHealth&) = delete;
  LinkHealth& operator=(const LinkHealth&) = delete;

  // Where the error goes from now on (the current one is set there at once);
  // nullptr: nowhere. The lifecycle must outlive its use here.
  void ReportTo(lifecycle::Lifecycle* lifecycle);

  // The partner proxy answered a call (2xx): the hub token is taken.
  void Answered();
  // The partner proxy refused the hub token (401, 403) and no new token helped.
  void TokenRefused(std::int32_t status);

  // A poll's call failed (`line`: the poller's line for it).
  void PollFailed(std::string_view line, const base::Error& error);
  // A poll's call was answered and read.
  void PollAnswered();

  // The current error's text and code; both empty while there is none.
  struct Error {
    std::string text;
    std::string code;
  };
  Error Current() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  // Caller holds mu_. Makes the error of `code` (empty: none) the current
  // one, logging the end of the old and the beginning of the new (with the
  // status when not 0). The same code with another text (another status)
  // ends the old one too.
  void set_locked(std::string text, const char* code, std::int32_t status = 0);
  // Caller holds mu_. Tells the polls of the row not yet logged.
  void summarise_locked();

  const Options options_;

  mutable std::mutex mu_;  // guards everything below
  lifecycle::Lifecycle* lifecycle_ = nullptr;
  std::string text_;  // the current error, "" for none
  const char* code_ = "";
  std::int32_t failed_in_a_row_ = 0;

  // Polls failing the same way, one after the other.
  struct Row {
    std::string line;
    std::string kind;   // what "the same way" compares
    std::string error;  // the latest failure's text
    std::int64_t polls = 0;     // the whole row
    std::int64_t untold = 0;    // polls since the row was last logged
    std::chrono::steady_clock::time_point told;  // when it was last logged
  };
  std::optional<Row> row_;
};

}  // namespace cloud
