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
    return;
  }
  lastWritten_ = now;
  if (held_ == 0) return log::Line(text);
  std::string line(text);
  line += " \xE2\x80\xA6 and " + std::to_string(held_) + " more";
  held_ = 0;
  log::Line(line);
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
