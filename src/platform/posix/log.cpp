#include "platform/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace orvalis::log {
namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::string timePrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

// One write(2) per line keeps lines whole across threads and processes.
void writeAll(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void Line(std::string_view text) {
  std::string line = timePrefix();
  line.append(text);
  line.push_back('\n');
  writeAll(line);
  std::lock_guard lock(sinkMu());
  if (sink()) sink()(text);
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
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

void SetSinkForTest(std::function<void(std::string_view)> sink_) {
  std::lock_guard lock(sinkMu());
  sink() = std::move(sink_);
}

}  // namespace orvalis::log
