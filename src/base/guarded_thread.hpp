#pragma once
// One guard for every thread body of the process, and the crash path.
//
//   task_ = std::jthread([this](std::stop_token st) {
//     base::RunGuarded("<poller>", [&] { tick_loop(st); });  // an escape takes the crash path
//   });
//   while (auto item = queue.Pop(stop)) {
//     base::RunStep("<poller>", [&] { handle(*item); });      // an escape is logged, the loop goes on
//   }
//
// The crash path hands the failure to the hooks that the owner of the
// process set (SetCrashReport, SetCrashCleanUp): its report logs the failure,
// its clean-up stops what can be stopped. The guard then logs the stack trace and
// ends the process with _Exit(1): exit handlers and static destructors must
// not run while other threads still work and log. An uncaught exception
// anywhere (std::terminate) takes the same path once InstallCrashHandler has
// run.

#include <functional>
#include <string>
#include <string_view>

namespace base {

// The text of the exception being handled (inside a catch block), or
// "unknown failure" when it is not a std::exception.
std::string CurrentFailureText();

// Runs one item of a loop body. An exception that escapes it is logged at
// error level with the thread's tag ("<tag> caught a failure", field
// "error"); the caller carries on with its next item. True when the step
// returned normally.
bool RunStep(std::string_view tag, const std::function<void()>& step);

// Runs a whole thread body. An exception that escapes it is logged with the
// thread's tag and then takes the crash path.
void RunGuarded(std::string_view tag, const std::function<void()>& body);

// The crash path: reports the failure, logs the stack trace, runs the crash
// clean-up and leaves with _Exit(1). A second thread that gets here while the
// first is on its way out only reports its failure and leaves too.
[[noreturn]] void Crash(std::string_view what);

// What the crash path does before the process ends, set by the owner of the
// process. The report logs the failure: every thread that takes the crash
// path calls it (unset, a plain "crashed with error: <what>" line is logged).
// The clean-up stops what can be stopped: only the first thread calls it
// (unset, nothing is stopped); it catches its own failures. Empty removes
// either. The owner of the objects a clean-up refers to removes it before
// they go.
void SetCrashReport(std::function<void(std::string_view what)> report);
void SetCrashCleanUp(std::function<void()> clean_up);

// Routes std::terminate (an exception nobody caught, a throwing destructor,
// a joinable std::thread destroyed) to the crash path.
void InstallCrashHandler();

// The current thread's stack as text, one frame a line.
std::string StackTrace();

}  // namespace base
