#include "platform/log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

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
  ::localtime_s(&tm, &t);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

// One WriteFile per line keeps lines whole across threads. A program
// started without a standard error (from the Start menu) has nowhere to
// write, and that is not an error.
void writeAll(const std::string& s) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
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
