#pragma once
// Collects the log's lines (without their time prefix) while it lives, and
// lets a test wait for a line to appear.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace orvalis::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetSinkForTest({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line in one text, one per line, for searching.
  [[nodiscard]] std::string Joined() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  // Lines that contain the needle.
  [[nodiscard]] int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return countLocked(needle);
  }
  // Waits (in real time) until n lines contain the needle.
  bool WaitFor(std::string_view needle, int n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(needle) >= n; });
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit) {
    return WaitFor(needle, 1, limit);
  }

 private:
  int countLocked(std::string_view needle) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace orvalis::testing
