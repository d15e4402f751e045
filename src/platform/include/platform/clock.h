#pragma once
// Monotonic time and sleeping behind one seam, so that timers of a minute can
// be tested without waiting a minute.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvalis {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() = 0;
  // Sleeps for d, or less when stop is requested first; true when the whole
  // time has passed. A default token never stops.
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
  void SleepFor(Duration d) { (void)SleepFor(d, std::stop_token{}); }
};

// The machine's steady clock and real sleeping.
Clock& RealClock();

// A clock that moves only when a test calls Advance. SleepFor blocks until
// the clock has been advanced past the sleeper's wake time.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint Now() override;
  using Clock::SleepFor;
  bool SleepFor(Duration d, std::stop_token stop) override;
  void Advance(Duration d);
  // Number of threads now blocked in SleepFor; lets a test wait until a
  // timer has gone to sleep before it advances time.
  [[nodiscard]] int Sleepers();
  // Blocks (in real time, up to the limit) until at least n threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  int sleepers_ = 0;
};

}  // namespace orvalis
