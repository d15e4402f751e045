#include "platform/clock.h"

#include <thread>

namespace orvalis {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(Duration d) override { std::this_thread::sleep_for(d); }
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

void ManualClock::SleepFor(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint wake = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= wake; });
  --sleepers_;
  cv_.notify_all();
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
