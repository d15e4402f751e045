#pragma once
// A kind of log line that someone outside can cause as often as they like
// (a refused connection): its first lines are written whole, later ones at
// most once per interval, each then followed by " … and N more" counting
// the lines of that kind left out since the last one written. A flood thus
// grows the log by a few lines, and the log still says that it happened.
// Lines left out after the last one written are counted in the next, or
// written by Flush once the interval has passed (the last of them, with the
// count of the others).
//
// Any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/log.h"

namespace orvalis::log {

class Throttled {
 public:
  static constexpr int kFirstLines = 5;
  static constexpr auto kSummaryEvery = std::chrono::seconds(10);

  explicit Throttled(Clock& clock = RealClock()) : clock_(clock) {}
  Throttled(const Throttled&) = delete;
  Throttled& operator=(const Throttled&) = delete;

  // Writes the line (see above), or counts it.
  void Line(std::string_view text);
  void Printf(const char* fmt, ...) __attribute__((format(ORVALIS_PRINTF_FORMAT, 2, 3)));
  // Writes what was left out, if the interval has passed since the last line
  // written; for callers that wake now and then anyway.
  void Flush();

 private:
  Clock& clock_;
  std::mutex mu_;  // a leaf: the logger's own lock is taken after it
  int written_ = 0;                     // mu_
  std::uint64_t held_ = 0;              // mu_; left out since the last one written
  std::string lastHeld_;                // mu_; the newest of them
  Clock::TimePoint lastWritten_{};      // mu_

  // Writes text, followed by the count of the others left out; mu_ held.
  void writeLocked(std::string_view text, std::uint64_t others, Clock::TimePoint now);
};

}  // namespace orvalis::log
