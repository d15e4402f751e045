#pragma once
// For the main functions of the tools that run until they are stopped.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

namespace orvalis::cli {

// A whole decimal number from lo to hi and nothing else.
[[nodiscard]] inline std::optional<long> parseNumber(const std::string& text, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// SIGINT and SIGTERM, blocked in the calling thread and so in every thread
// it starts afterwards: main takes them with sigwait or sigtimedwait on the
// set returned. Call before the first thread starts.
[[nodiscard]] inline sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

}  // namespace orvalis::cli
