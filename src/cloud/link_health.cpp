#include "cloud/link_health.hpp"

#include <fmt/format.h>

#include <cstring>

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

bool unreachable(const http::Failure* failure) {
  return failure != nullptr &&
         (failure->kind == http::FailureKind::kTimeout || failure->kind == http::FailureKind::kConnect);
}

}  // namespace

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

void LinkHealth::set_locked(const char* text, const char* code, std::int32_t status) {
  if (std::strcmp(code_, code) == 0) return;
  if (*code_ != '\0') base::logging::Info(fmt::format("<client> heater cloud error ends: {}", text_));
  if (*code != '\0') {
    base::logging::Fields fields{{"code", code}};
    if (status != 0) fields.emplace_back("status", status);
    base::logging::Error(fmt::format("<client> heater cloud error begins: {}", text), fields);
  }
  text_ = text;
  code_ = code;
  if (lifecycle_ != nullptr) lifecycle_->SetLastError(text_, code_);
}

void LinkHealth::Answered() {
  std::lock_guard lk(mu_);
  unreachable_in_a_row_ = 0;
  set_locked("", "");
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

  if (unreachable(failure)) {
    if (++unreachable_in_a_row_ >= options_.unreachable_polls) set_locked(kUnreachableText, kUnreachableCode);
  } else if (failure == nullptr || failure->kind != http::FailureKind::kCancelled) {
    // An answer came (a refusal, a failure status, a reply that does not
    // read): the cloud was reached.
    unreachable_in_a_row_ = 0;
  }
}

void LinkHealth::PollAnswered() {
  std::lock_guard lk(mu_);
  summarise_locked();
  row_.reset();
  unreachable_in_a_row_ = 0;
}

}  // namespace cloud
