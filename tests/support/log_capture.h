#pragma once
// Collects the log's lines (without their time prefix) while it lives.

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

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvalis::testing
