#pragma once
// Background tasks and their owners. Every thread of the program is started
// by a TaskGroup, which can ask its tasks to stop and wait until they have
// returned.
//
// Each thread carries its task's name (for per-thread tools); each task gets
// the group's stop_token. Sleeps take it (Clock::SleepFor),
// and a task blocked in a socket read registers a std::stop_callback that
// closes the socket, so a stop reaches every task at once.
//
// A thread that cannot be started is logged here, and Start returns false:
// the caller drops only the work the task was for. An exception that leaves
// a task is logged here and ends that task alone, never the process.
//
// Threads: any thread may Start, RequestStop and Wait. A task that waits for
// its own group (its owner was released on its thread) skips itself.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace orvalis::tasks {

// Starts one thread running fn for the task of that name, or throws
// std::system_error as std::thread does. Tests put in one that fails.
using Starter = std::function<std::thread(std::string_view name, std::function<void()> fn)>;

class TaskGroup {
 public:
  explicit TaskGroup(Starter starter = {});
  // Asks every task to stop and waits for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task on a thread of its own. False when no thread could be started
  // (logged with the name).
  [[nodiscard]] bool Start(std::string_view name, std::function<void(std::stop_token)> task);

  // Fires the stop_token of every task, those started later too.
  void RequestStop();
  [[nodiscard]] bool StopRequested() const;

  // Waits until every task has returned.
  void Wait();
  // The same, for at most limit; false when a task was still running.
  bool WaitFor(std::chrono::milliseconds limit);

  // Tasks that have not returned yet.
  [[nodiscard]] int Running();

 private:
  // Shared with the tasks, which may still be on their way out when an
  // owner released on one of their threads has gone.
  struct State;

  // Waits until every task but the caller's own has returned.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  Starter starter_;
  std::shared_ptr<State> state_;
};

// The group of tasks that no narrower owner has (a Connection made outside a
// Host, as in tests and benchmarks). Never destroyed: what still runs in it
// when the process ends ends with it.
TaskGroup& ProcessTasks();

}  // namespace orvalis::tasks
