#include "platform/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>

#include "platform/thread_name.h"

namespace orvalis::priority {
namespace {

// Starts threads on behalf of others, so that they inherit its nice value.
class Starter {
 public:
  Starter() {
    std::thread([this] {
      threads::SetName("game-starter");
      serve();
    }).detach();
  }
  // Lives until the process ends: threads may ask for a start at any time.
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  std::thread Start(std::function<void()> fn) {
    Request request{std::move(fn), {}};
    std::future<std::thread> started = request.thread.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(request));
    }
    wake_.notify_one();
    return started.get();
  }

 private:
  struct Request {
    std::function<void()> fn;
    std::promise<std::thread> thread;
  };

  void serve() {
    for (;;) {
      Request request;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        request.thread.set_value(std::thread(std::move(request.fn)));
      } catch (...) {
        request.thread.set_exception(std::current_exception());
      }
    }
  }

  std::mutex mu_;  // a leaf
  std::condition_variable wake_;
  std::deque<Request> queue_;
};

Starter* kept = nullptr;  // set once, before any thread that reads it exists
int keptNice = 0;         // the kept thread's, set with it
std::once_flag keptOnce;

}  // namespace

void KeepGamePriority() {
  std::call_once(keptOnce, [] {
    keptNice = ThisThreadPriority();
    kept = new Starter();
  });
}

std::thread StartForGame(std::string_view, std::function<void()> fn) {
  if (!kept) return std::thread(std::move(fn));
  return kept->Start(std::move(fn));
}

void YieldToGame() {
  thread_local bool yielded = false;
  if (yielded) return;
  yielded = true;
  const int now = ThisThreadPriority();
  const int target = std::min((kept ? keptNice : now) + kYieldBy, kLowestNice);
  // On Linux a nice value belongs to the thread its id names.
  if (now < target) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
}

int ThisThreadPriority() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

}  // namespace orvalis::priority
