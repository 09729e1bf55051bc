#include "cloud/link_health.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/logger.hpp"
#include "cloud/http.hpp"

namespace cloud {

namespace {

// What two failures must share to count as the same: the kind and status of
// a heater cloud failure, or the whole text of any other (a reply that does
// not read, ...).
std::string kind_of(const base::Error& error) {
  if (const http::Failure* failure = http::FailureOf(error)) {
    return fmt::format("{} {}", http::FailureKindName(failure->kind), failure->status);
  }
  return "text " + error.text();
}

// What the app state tells of a poll that failed with `error`: its text,
// code and status (0 when none).
struct Told {
  std::string text;
  const char* code;
  std::int32_t status = 0;
};

Told told_of(const base::Error& error) {
  const http::Failure* failure = http::FailureOf(error);
  if (failure == nullptr || failure->kind == http::FailureKind::kTooLarge) return {kUnreadableText, kUnreadableCode};
  if (failure->kind != http::FailureKind::kStatus) return {kUnreachableText, kUnreachableCode};
  if (failure->status == 401 || failure->status == 403) return {kTokenRefusedText, kTokenRefusedCode, failure->status};
  return {StatusErrorText(failure->status), kStatusCode, failure->status};
}

// A poll that neither counts as failed nor breaks the row: stopped by the
// process's stop, or not sent inside a pause the heater cloud asked for.
bool not_made(const http::Failure* failure) {
  return failure != nullptr &&
         (failure->kind == http::FailureKind::kCancelled || failure->kind == http::FailureKind::kPaced);
}

}  // namespace

std::string StatusErrorText(std::int32_t status) { return fmt::format("heater cloud answered status {}", status); }

LinkHealth::LinkHealth(Options options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point LinkHealth::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void LinkHealth::ReportTo(lifecycle::Lifecycle* lifecycle) {
  std::lock_guard lk(mu_);
  lifecycle_ = lifecycle;
  if (lifecycle_ != nullptr) lifecycle_->SetLastError(text_, code_);
}

LinkHealth::Error LinkHealth::Current() const {
  std::lock_guard lk(mu_);
  return Error{text_, code_};
}

void LinkHealth::set_locked(std::string text, const char* code, std::int32_t status) {
  if (std::strcmp(code_, code) == 0 && text_ == text) return;
  if (*code_ != '\0') base::logging::Info(fmt::format("<client> heater cloud error ends: {}", text_));
  if (*code != '\0') {
    base::logging::Fields fields{{"code", code}};
    if (status != 0) fields.emplace_back("status", status);
    base::logging::Error(fmt::format("<client> heater cloud error begins: {}", text), fields);
  }
  text_ = std::move(text);
  code_ = code;
  if (lifecycle_ != nullptr) lifecycle_->SetLastError(text_, code_);
}

void LinkHealth::Answered() {
  std::lock_guard lk(mu_);
  // A call answered says nothing of the polls; it ends a refused token only.
  if (std::strcmp(code_, kTokenRefusedCode) == 0) set_locked("", "");
}

void LinkHealth::TokenRefused(std::int32_t status) {
  std::lock_guard lk(mu_);
  set_locked(kTokenRefusedText, kTokenRefusedCode, status);
}

void LinkHealth::summarise_locked() {
  if (!row_ || row_->untold == 0) return;
  base::logging::Error(fmt::format("{} (the same for {} polls)", row_->line, row_->polls), {{"error", row_->error}});
  row_->untold = 0;
  row_->told = now();
}

void LinkHealth::PollFailed(std::string_view line, const base::Error& error) {
  const http::Failure* failure = http::FailureOf(error);
  std::lock_guard lk(mu_);
  std::string kind = kind_of(error);
  if (row_ && row_->line == line && row_->kind == kind) {
    ++row_->polls;
    ++row_->untold;
    row_->error = error.text();
    if (now() - row_->told >= options_.summary_every) summarise_locked();
  } else {
    summarise_locked();
    base::logging::Error(line, {{"error", error}});
    row_ = Row{std::string(line), std::move(kind), error.text(), 1, 0, now()};
  }

  if (not_made(failure)) return;
  if (failed_in_a_row_ < INT32_MAX) ++failed_in_a_row_;
  if (failed_in_a_row_ >= options_.failed_polls) {
    Told told = told_of(error);
    set_locked(std::move(told.text), told.code, told.status);
  }
}

void LinkHealth::PollAnswered() {
  std::lock_guard lk(mu_);
  summarise_locked();
  row_.reset();
  failed_in_a_row_ = 0;
  set_locked("", "");
}

}  // namespace cloud
