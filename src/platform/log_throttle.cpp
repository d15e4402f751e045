#include "platform/log_throttle.h"

#include <cstdarg>
#include <cstdio>

namespace orvalis::log {

void Throttled::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = clock_.Now();
  if (written_ < kFirstLines) {
    ++written_;
  } else if (now - lastWritten_ < kSummaryEvery) {
    ++held_;
    lastHeld_.assign(text);
    return;
  }
  writeLocked(text, held_, now);
}

void Throttled::Flush() {
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = clock_.Now();
  if (held_ == 0 || now - lastWritten_ < kSummaryEvery) return;
  writeLocked(lastHeld_, held_ - 1, now);
}

void Throttled::writeLocked(std::string_view text, std::uint64_t others, Clock::TimePoint now) {
  lastWritten_ = now;
  held_ = 0;
  if (others == 0) {
    log::Line(text);
  } else {
    std::string line(text);
    line += " \xE2\x80\xA6 and " + std::to_string(others) + " more";
    log::Line(line);
  }
  lastHeld_.clear();
}

void Throttled::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = VFormat(fmt, ap);
  va_end(ap);
  Line(text);
}

}  // namespace orvalis::log
