/*
 * Turns failures that escape a thread body or reach std::terminate into a logged process exit with
 * status 1. RunGuarded and the terminate handler both reduce the exception to text and hand it to
 * Crash, which runs the registered clean-up at most once. RunStep is the milder form: it logs the
 * failure and returns false, so its caller can carry on.
 */
#include "bus/guarded_thread.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "bus/logger.hpp"

namespace bus {

namespace {

std::mutex g_clean_up_mu;  // guards g_clean_up
std::function<void()> g_clean_up;
std::atomic<bool> g_crashing{false};

void on_terminate() {
  std::string what = "terminate called without an active exception";
  // Rethrown so that CurrentFailureText runs inside a handler, which it needs.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (...) {
      what = CurrentFailureText();
    }
  }
  Crash(what);
}

}  // namespace

// Call only while an exception is being handled: the bare `throw;` calls std::terminate when there
// is none.
std::string CurrentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const logging::PanicError& e) {
    return e.message;
  } catch (...) {
    return "unknown failure";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  return out;
}

bool RunStep(std::string_view tag, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (...) {
    logging::Error(std::string(tag) + " caught a failure", {{"error", CurrentFailureText()}});
    return false;
  }
}

void RunGuarded(std::string_view tag, const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (...) {
    what = CurrentFailureText();
  }
  logging::Error(std::string(tag) + " thread failed", {{"error", what}});
  Crash(what);
}

void Crash(std::string_view what) {
  logging::Error("<main> adax crashed with error: " + std::string(what));
  // exchange returns the old value, so only the first caller sees false and goes on.
  if (g_crashing.exchange(true)) {
    // Another thread is already on the crash path; it may be joining this
    // one, so do not wait for it.
    std::fflush(stderr);
    std::_Exit(1);
  }
  logging::Error(StackTrace());
  std::function<void()> clean_up;
  {
    // Copied under the lock but run outside it, so a clean-up that calls SetCrashCleanUp does not
    // deadlock.
    std::lock_guard lk(g_clean_up_mu);
    clean_up = g_clean_up;
  }
  if (clean_up) {
    try {
      clean_up();
    } catch (...) {
      logging::Error("<main> crash clean-up failed", {{"error", CurrentFailureText()}});
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips static destructors and atexit handlers, hence the explicit flushes.
  std::_Exit(1);
}

void SetCrashCleanUp(std::function<void()> clean_up) {
  std::lock_guard lk(g_clean_up_mu);
  g_clean_up = std::move(clean_up);
}

void InstallCrashHandler() { std::set_terminate(on_terminate); }

}  // namespace bus
