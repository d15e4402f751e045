/*
 * Implements real sleeping and a clock moved by hand. Sleepers on the manual clock, the thread
 * advancing it and a thread waiting for sleepers share one mutex and one condition variable, so
 * each change of time or sleeper count notifies all.
 */
#include "platform/clock.h"

#include <mutex>
#include <thread>

namespace orvalis {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  using Clock::SleepFor;
  bool SleepFor(Duration d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false so that a spurious wake-up can't end the sleep early.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

// Starts at an arbitrary point well after the epoch so that "now - 60s" never
// underflows.
ManualClock::ManualClock() : now_(TimePoint(std::chrono::hours(1000))) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Fixed once: a 60s sleep outlasts one Advance of 30s and ends at the second.
  const TimePoint wake = now_ + d;
  ++sleepers_;
  // Lets WaitForSleepers see the new count.
  cv_.notify_all();
  const bool woke = cv_.wait(lock, stop, [&] { return now_ >= wake; });
  --sleepers_;
  cv_.notify_all();
  return woke;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

int ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

}  // namespace orvalis
