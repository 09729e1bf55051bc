/*
 * Turns exceptions that leave a thread body, and calls to std::terminate, into a logged crash that
 * ends the process with status 1. RunGuarded and the terminate handler both end in Crash, which
 * reports, logs the stack, runs the clean-up and exits; RunStep only logs and returns false, so
 * its caller goes on. The report and clean-up callbacks are shared under one mutex and take effect
 * only for crashes that start after they are set.
 */
#include "base/guarded_thread.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/logger.hpp"

namespace base {

namespace {

// What the crash path does besides the stack trace and the exit.
struct CrashHandling {
  std::function<void(std::string_view what)> report;
  std::function<void()> clean_up;
};

std::mutex g_handling_mu;  // guards g_handling
CrashHandling g_handling;
std::atomic<bool> g_crashing{false};

void on_terminate() {
  std::string what = "terminate called without an active exception";
  // Null when terminate was called with no exception in flight, as when a joinable std::thread is
  // destroyed; the default text then stands.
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

std::string CurrentFailureText() {
  try {
    // Rethrows the exception being handled, so call this only inside a catch block: with none
    // active, throw ends in std::terminate.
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
  // The strings lie in the same block as the array, so one free releases both.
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
  std::function<void(std::string_view)> report;
  std::function<void()> clean_up;
  {
    // Copied out so that the callbacks run without the mutex; one that called a setter here would
    // otherwise deadlock.
    std::lock_guard lk(g_handling_mu);
    report = g_handling.report;
    clean_up = g_handling.clean_up;
  }
  if (report) {
    report(what);
  } else {
    logging::Error("crashed with error: " + std::string(what));
  }
  // exchange returns the old value: the first thread gets false and goes on, a later one gets true
  // and exits. Both have reported by then.
  if (g_crashing.exchange(true)) {
    // Another thread is already on the crash path; it may be joining this
    // one, so do not wait for it.
    std::fflush(stderr);
    std::_Exit(1);
  }
  logging::Error(StackTrace());
  if (clean_up) {
    try {
      clean_up();
    } catch (...) {
      // A clean-up that let a failure out: the process ends all the same.
      logging::Error("crash clean-up failed", {{"error", CurrentFailureText()}});
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the flushes
  // above.
  std::_Exit(1);
}

void SetCrashReport(std::function<void(std::string_view what)> report) {
  std::lock_guard lk(g_handling_mu);
  g_handling.report = std::move(report);
}

void SetCrashCleanUp(std::function<void()> clean_up) {
  std::lock_guard lk(g_handling_mu);
  g_handling.clean_up = std::move(clean_up);
}

void InstallCrashHandler() { std::set_terminate(on_terminate); }

}  // namespace base
