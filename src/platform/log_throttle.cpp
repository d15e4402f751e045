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
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(ap);
  Line(text);
}

}  // namespace orvalis::log
