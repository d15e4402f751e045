#include "platform/tasks.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <vector>

#include "platform/log.h"
#include "platform/thread_name.h"

namespace orvalis::tasks {

struct TaskGroup::State {
  // A task's thread lets go of itself when the task has returned (no
  // finished thread waits for a join), and its entry goes.
  struct Entry {
    std::thread thread;  // set once started
    std::thread::id id;  // set by the task itself
    bool done = false;   // returned before Start had its thread
  };
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable changed;
  std::list<Entry> entries;  // mu
};

TaskGroup::TaskGroup(Starter starter)
    : starter_(starter ? std::move(starter)
                       : Starter([](std::string_view, std::function<void()> fn) { return std::thread(std::move(fn)); })),
      state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
  // Left over is only the task this runs on: it ends on its own.
  std::lock_guard lock(state_->mu);
  for (auto& e : state_->entries) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

bool TaskGroup::Start(std::string_view name, std::function<void(std::stop_token)> task) {
  std::list<State::Entry>::iterator it;
  {
    std::lock_guard lock(state_->mu);
    it = state_->entries.emplace(state_->entries.end());
  }
  auto run = [state = state_, it, token = state_->stop.get_token(), task = std::move(task),
              name = std::string(name)]() mutable {
    threads::SetName(name.c_str());
    {
      std::lock_guard lock(state->mu);
      it->id = std::this_thread::get_id();
    }
    try {
      task(token);
    } catch (const std::exception& e) {
      log::Printf("[util] error: task %s failed: %s", name.c_str(), e.what());
    } catch (...) {
      log::Printf("[util] error: task %s failed: unknown failure", name.c_str());
    }
    // What the task holds goes before its owner hears that it ended.
    task = nullptr;
    std::lock_guard lock(state->mu);
    if (it->thread.joinable()) {
      it->thread.detach();
      state->entries.erase(it);
    } else {
      it->done = true;  // Start lets go of the thread when it has it
    }
    state->changed.notify_all();
  };
  try {
    std::thread t = starter_(name, std::move(run));
    std::lock_guard lock(state_->mu);
    if (it->done) {
      t.detach();
      state_->entries.erase(it);
    } else {
      it->thread = std::move(t);
    }
    state_->changed.notify_all();
    return true;
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(state_->mu);
      state_->entries.erase(it);
      state_->changed.notify_all();
    }
    log::Printf("[util] error: cannot start task %.*s: %s", static_cast<int>(name.size()), name.data(),
                e.what());
    return false;
  }
}

TaskGroup& ProcessTasks() {
  static auto* group = new TaskGroup();
  return *group;
}

void TaskGroup::RequestStop() { state_->stop.request_stop(); }

bool TaskGroup::StopRequested() const { return state_->stop.stop_requested(); }

void TaskGroup::Wait() { (void)waitUntil(std::chrono::steady_clock::time_point::max()); }

bool TaskGroup::WaitFor(std::chrono::milliseconds limit) {
  return waitUntil(std::chrono::steady_clock::now() + limit);
}

int TaskGroup::Running() {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& e : state_->entries) n += e.done ? 0 : 1;
  return n;
}

bool TaskGroup::waitUntil(std::chrono::steady_clock::time_point deadline) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(state_->mu);
  // A task never waits for itself.
  auto othersDone = [&] {
    for (const auto& e : state_->entries) {
      if (e.id != self && !e.done) return false;
    }
    return true;
  };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->changed.wait(lock, othersDone);
    return true;
  }
  return state_->changed.wait_until(lock, deadline, othersDone);
}

}  // namespace orvalis::tasks
