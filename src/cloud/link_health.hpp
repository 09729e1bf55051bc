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
// Two errors are told, the latest one winning:
// - "hub token refused" (kTokenRefusedCode): the partner proxy refused a call
//   with the hub token (401 or 403) and no new token helped;
// - "heater cloud unreachable" (kUnreachableCode): `unreachable_polls` polls
//   in a row (2) failed without an answer (no connection, a time-out).
// The first call the partner proxy answers (2xx) ends it. The error is logged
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

class LinkHealth {
 public:
  struct Options {
    SteadyNow now;  // empty: the steady clock
    std::chrono::steady_clock::duration summary_every = std::chrono::hours(1);
    std::int32_t unreachable_polls = 2;
  };

  explicit LinkHealth(Options options);
  LinkHealth() : LinkHealth(Options{}) {}

  LinkHealth(const LinkHealth&) = delete;
  LinkHealth& operator=(const LinkHealth&) = delete;

  // Where the error goes from now on (the current one is set there at once);
  // nullptr: nowhere. The lifecycle must outlive its use here.
  void ReportTo(lifecycle::Lifecycle* lifecycle);

  // The partner proxy answered a call (2xx).
  void Answered();
  // The partner proxy refused the hub token (401, 403) and no new token helped.
  void TokenRefused(std::int32_t status);

  // A poll's call failed (`line`: the poller's line for it).
  void PollFailed(std::string_view line, const base::Error& error);
  // A poll's call was answered.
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
  // refusal's status when not 0).
  void set_locked(const char* text, const char* code, std::int32_t status = 0);
  // Caller holds mu_. Tells the polls of the row not yet logged.
  void summarise_locked();

  const Options options_;

  mutable std::mutex mu_;  // guards everything below
  lifecycle::Lifecycle* lifecycle_ = nullptr;
  const char* text_ = "";  // the current error, "" for none
  const char* code_ = "";
  std::int32_t unreachable_in_a_row_ = 0;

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
