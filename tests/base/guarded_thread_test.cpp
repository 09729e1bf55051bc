// The thread guard: a failure in a loop item is logged with the thread's tag
// and the loop goes on; a failure that leaves a thread body, or reaches
// std::terminate, takes the crash path (log, clean-up, _Exit(1)).

#include "base/guarded_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/logger.hpp"
#include "support/memory_sink.hpp"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RunStepTest, AFailingItemIsLoggedWithTheTagAndTheLoopGoesOn) {
  struct Item {
    std::function<void()> thrower;  // empty: the item succeeds
    std::string logged;             // the "error" text expected in the log
  };
  const std::vector<Item> items = {
      {{}, ""},
      {[] { throw std::runtime_error("state fetch blew up"); }, "=\"state fetch blew up\""},
      {{}, ""},
      {[] { throw base::logging::PanicError{"panicked here"}; }, "=\"panicked here\""},
      {[] { throw 7; }, "=\"unknown failure\""},
      {{}, ""},
  };

  auto sink = std::make_shared<test_support::MemorySink>();
  base::logging::SetSink(sink);
  base::BoundedQueue<std::size_t> queue(items.size());
  std::vector<std::size_t> done;
  std::vector<bool> returned;
  {
    // The loop of a real thread, as the poller or the router runs it.
    std::jthread worker([&](std::stop_token stop) {
      base::RunGuarded("<worker>", [&] {
        while (auto i = queue.Pop(stop)) {
          returned.push_back(base::RunStep("<worker>", [&] {
            if (items[*i].thrower) items[*i].thrower();
            done.push_back(*i);
          }));
        }
      });
    });
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_TRUE(queue.Push(i));
    queue.Close();  // the worker drains the queue, then ends
  }
  base::logging::SetSink(nullptr);

  EXPECT_EQ(done, (std::vector<std::size_t>{0, 2, 5}));
  EXPECT_EQ(returned, (std::vector<bool>{true, false, true, false, false, true}));
  std::vector<std::string> failures;
  for (const auto& e : sink->Entries()) {
    if (e.find("<worker> caught a failure") != std::string::npos) failures.push_back(e);
  }
  ASSERT_EQ(failures.size(), 3u);
  std::size_t f = 0;
  for (const auto& item : items) {
    if (!item.thrower) continue;
    EXPECT_THAT(failures[f], HasSubstr(item.logged)) << f;
    EXPECT_THAT(failures[f], HasSubstr("ERRO")) << f;
    ++f;
  }
}

// Every way into the crash path ends the process with status 1 through
// _Exit: the owner's report of the failure and its clean-up are there, exit
// handlers never run.
TEST(CrashPathDeathTest, ReportsRunsTheCleanUpAndExitsWithOne) {
  // Forked, not re-executed: under the hub build's emulator the test program
  // cannot be executed again directly.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string report_line;
    std::string thread_line;  // empty: none expected
  } cases[] = {
      {"guarded thread body",
       [] {
         std::jthread t([] { base::RunGuarded("<poller>", [] { throw std::runtime_error("tick failed"); }); });
       },
       "reported: tick failed", "<poller> thread failed"},
      {"exception nobody catches",
       [] {
         std::jthread t([] { throw std::logic_error("stray failure"); });
       },
       "reported: stray failure", ""},
      {"terminate without an exception", [] { std::terminate(); },
       "reported: terminate called without an active exception", ""},
      {"crash called directly", [] { base::Crash("disk on fire"); }, "reported: disk on fire", ""},
  };
  for (const auto& c : cases) {
    auto child = [&c] {
      std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
      base::InstallCrashHandler();
      base::SetCrashReport([](std::string_view what) { std::fprintf(stderr, "reported: %.*s\n", int(what.size()), what.data()); });
      base::SetCrashCleanUp([] { std::fputs("crash clean-up ran\n", stderr); });
      c.run();
      std::fputs("carried on after the crash\n", stderr);
      std::exit(0);
    };
    auto expected = AllOf(HasSubstr(c.report_line), HasSubstr("crash clean-up ran"), HasSubstr(c.thread_line),
                          Not(HasSubstr("exit handlers ran")), Not(HasSubstr("carried on after the crash")));
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), expected) << c.name;
  }
}

// Without the owner's handling the crash path still logs the failure and
// ends the process; a clean-up that throws does not keep it alive, and the
// crash clean-up removed (empty) is not called.
TEST(CrashPathDeathTest, WorksWithoutHandlingAndPastAThrowingCleanUp) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        base::SetCrashReport(nullptr);
        base::SetCrashCleanUp([] { std::fputs("removed clean-up ran\n", stderr); });
        base::SetCrashCleanUp(nullptr);
        base::Crash("no owner");
      },
      ::testing::ExitedWithCode(1), AllOf(HasSubstr("crashed with error: no owner"), Not(HasSubstr("removed clean-up ran"))));
  EXPECT_EXIT(
      {
        base::SetCrashCleanUp([] { throw std::runtime_error("clean-up broke"); });
        base::Crash("first failure");
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("crashed with error: first failure"), HasSubstr("crash clean-up failed"),
            HasSubstr("clean-up broke")));
}

}  // namespace
