// Task groups, the owners of every background task, and sleeps that wake
// when their owner stops.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/priority.h"
#include "platform/tasks.h"
#include "support/log_capture.h"

namespace orvalis::tasks {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::LogCapture;

// Blocks until the token's stop.
void waitForStop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

TEST(TaskGroup, StopReachesEveryTaskAndWaitSeesThemEnd) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Start("waiter", [&](std::stop_token stop) {
      waitForStop(stop);
      ++ended;
    }));
  }
  EXPECT_FALSE(group.WaitFor(50ms)) << "tasks ended before the stop";
  EXPECT_EQ(group.Running(), 3);

  group.RequestStop();
  ASSERT_TRUE(group.WaitFor(5s));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(group.Running(), 0);

  // One started after the stop sees it at once.
  std::atomic<bool> sawStop{false};
  ASSERT_TRUE(group.Start("late", [&](std::stop_token stop) { sawStop = stop.stop_requested(); }));
  group.Wait();
  EXPECT_TRUE(sawStop.load());
}

// The calling thread's name as the system's tools show it.
std::string currentThreadName() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(kernel ? ::GetProcAddress(kernel, "GetThreadDescription") : nullptr));
  PWSTR text = nullptr;
  if (!get || FAILED(get(::GetCurrentThread(), &text))) return "(no thread description)";
  std::string name;
  for (PWSTR c = text; *c; ++c) name.push_back(static_cast<char>(*c));  // the names are ASCII
  ::LocalFree(text);
  return name;
#else
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

TEST(TaskGroup, NamesEachThreadAfterItsTask) {
  TaskGroup group;
  std::string seen;
  ASSERT_TRUE(group.Start("join listener", [&](std::stop_token) { seen = currentThreadName(); }));
  group.Wait();
  EXPECT_EQ(seen, "join listener");
}

TEST(TaskGroup, AThreadThatCannotStartIsLoggedAndOnlyItsWorkIsDropped) {
  LogCapture logs;
  TaskGroup group([](std::string_view name, std::function<void()> fn) {
    if (name == "doomed") throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(fn));
  });
  auto work = std::make_shared<int>(0);
  std::weak_ptr<int> held = work;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Start("doomed", [work = std::move(work), &ran](std::stop_token) { ran = true; }));
  EXPECT_TRUE(held.expired()) << "the dropped task still holds its work";
  EXPECT_EQ(logs.Count("[util] error: cannot start task doomed: "), 1) << logs.Joined();

  std::atomic<bool> otherRan{false};
  EXPECT_TRUE(group.Start("fine", [&](std::stop_token) { otherRan = true; }));
  group.Wait();
  EXPECT_TRUE(otherRan.load());
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroup, AnEscapingExceptionEndsOnlyItsTask) {
  LogCapture logs;
  TaskGroup group;
  ASSERT_TRUE(group.Start("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.Start("odd-thrower", [](std::stop_token) { throw 7; }));
  group.Wait();
  EXPECT_EQ(logs.Count("[util] error: task thrower failed: boom"), 1) << logs.Joined();
  EXPECT_EQ(logs.Count("[util] error: task odd-thrower failed: unknown failure"), 1) << logs.Joined();

  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start("after", [&](std::stop_token) { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
}

// An owner whose last reference goes on one of its own tasks (a Host
// released on a Connection's thread) stops and waits for the others, not for
// the task it runs on.
TEST(TaskGroup, AnOwnerReleasedOnItsOwnTaskDoesNotWaitForThatTask) {
  auto group = std::make_shared<TaskGroup>();
  std::atomic<bool> otherEnded{false};
  ASSERT_TRUE(group->Start("other", [&](std::stop_token stop) {
    waitForStop(stop);
    otherEnded = true;
  }));
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  // The task may not release its owner while Start is still running on it.
  auto started = std::make_shared<std::promise<void>>();
  TaskGroup* raw = group.get();
  ASSERT_TRUE(raw->Start("last-owner", [owner = std::move(group), released,
                                        started = started->get_future().share()](std::stop_token) mutable {
    started.wait();
    owner.reset();
    released->set_value();
  }));
  started->set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the owner waited for the task it ran on";
  EXPECT_TRUE(otherEnded.load());
}

// Each clock's sleep with a stop token: the whole time passes without a
// stop, and a stop ends it at once.
TEST(ClockSleep, EndsAtTheStopAndSaysSo) {
  ManualClock manual;
  struct Case {
    const char* name;
    Clock* clock;
    std::function<void()> letTimePass;
  };
  const Case cases[] = {
      {"steady", &RealClock(), [] {}},
      {"manual", &manual, [&] {
         ASSERT_TRUE(manual.WaitForSleepers(1));
         manual.Advance(1s);
       }},
  };
  for (const auto& [name, clock, letTimePass] : cases) {
    SCOPED_TRACE(name);
    std::stop_source never;
    auto full = std::async(std::launch::async, [clock = clock, token = never.get_token()] {
      return clock->SleepFor(20ms, token);
    });
    letTimePass();
    ASSERT_EQ(full.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(full.get());

    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    auto cut = std::async(std::launch::async, [clock = clock, token = stop.get_token()] {
      return clock->SleepFor(1h, token);
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    ASSERT_EQ(cut.wait_for(5s), std::future_status::ready) << "the stop did not wake the sleep";
    EXPECT_FALSE(cut.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Every task's stop reaches it through a std::stop_callback, and a task that
// returns while its stop is still running that callback destroys it then:
// the destructor must wait for the callback and return. Its end is swept
// over the destructor's wait, 0 to 19 µs after the owner saw it begin.
TEST(StopCallback, DestroyedWhileItsStopRunsItWaitsForItAndReturns) {
  constexpr int kRounds = 2000;
  struct Round {
    std::stop_source stop;
    std::atomic<bool> running{false};
  };
  // Shared with the callback's owner, which a lost wake leaves blocked for
  // good after the test has failed.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Round> round;  // mu
    int begun = 0;                 // mu
    int ended = 0;                 // mu
  };
  auto shared = std::make_shared<Shared>();
  std::thread owner([shared] {
    for (int n = 1; n <= kRounds; ++n) {
      std::shared_ptr<Round> r;
      {
        std::unique_lock lock(shared->mu);
        shared->cv.wait(lock, [&] { return shared->begun >= n; });
        r = shared->round;
      }
      {
        std::stop_callback onStop(r->stop.get_token(), [&r, n] {
          r->running = true;
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(n % 20);
          while (std::chrono::steady_clock::now() < until) {
          }
        });
        while (!r->running) std::this_thread::yield();
      }
      std::lock_guard lock(shared->mu);
      shared->ended = n;
      shared->cv.notify_all();
    }
  });
  for (int n = 1; n <= kRounds; ++n) {
    auto r = std::make_shared<Round>();
    {
      std::lock_guard lock(shared->mu);
      shared->round = r;
      shared->begun = n;
      shared->cv.notify_all();
    }
    std::this_thread::yield();
    r->stop.request_stop();
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, 5s, [&] { return shared->ended >= n; })) {
      lock.unlock();
      owner.detach();
      FAIL() << "round " << n << ": the stop callback's destructor never returned";
    }
  }
  owner.join();
}

// ---- the game's packets first

// What a thread that gave way, the threads it starts, a relay thread and a
// child process run at. On Windows priorities are not inherited and there
// are no child processes to check: only the relay thread is raised.
TEST(GamePriority, EverythingStartedAfterYieldingGivesWayButTheRelaysThreads) {
#ifdef _WIN32
  constexpr int kNormal = THREAD_PRIORITY_NORMAL, kRaised = THREAD_PRIORITY_ABOVE_NORMAL;
#endif
  struct Seen {
    int base = 0, yielded = 0, plainThread = 0, relay = 0, relayThenYield = 0;
    std::string child;
  } seen;
  // On a thread of its own: the test's own thread keeps its priority.
  std::thread([&seen] {
    seen.base = priority::ThisThreadPriority();
    priority::KeepGamePriority();
    priority::YieldToGame();
    seen.yielded = priority::ThisThreadPriority();
    std::thread([&seen] { seen.plainThread = priority::ThisThreadPriority(); }).join();
    {
      TaskGroup relay(priority::StartForGame);
      ASSERT_TRUE(relay.Start("relay", [&seen](std::stop_token) {
        seen.relay = priority::ThisThreadPriority();
        priority::YieldToGame();
        seen.relayThenYield = priority::ThisThreadPriority();
      }));
      relay.Wait();
    }
#ifndef _WIN32
    // A child process (the web view's) starts at its parent thread's.
    if (FILE* nice = ::popen("nice", "r")) {
      char text[16] = {0};
      if (std::fgets(text, sizeof text, nice)) seen.child = text;
      ::pclose(nice);
    }
#endif
  }).join();
#ifdef _WIN32
  EXPECT_EQ(seen.base, kNormal);
  EXPECT_EQ(seen.yielded, kNormal);
  EXPECT_EQ(seen.plainThread, kNormal);
  EXPECT_EQ(seen.relay, kRaised);
  EXPECT_EQ(seen.relayThenYield, kNormal);
#else
  const int yielding = std::min(seen.base + priority::kYieldBy, priority::kLowestNice);
  EXPECT_EQ(seen.yielded, yielding);
  EXPECT_EQ(seen.plainThread, yielding);
  EXPECT_EQ(seen.relay, seen.base) << "the relay's thread gave way with its starter";
  EXPECT_EQ(seen.relayThenYield, yielding);
  EXPECT_EQ(seen.child, std::to_string(yielding) + "\n");
#endif
}

}  // namespace
}  // namespace orvalis::tasks
