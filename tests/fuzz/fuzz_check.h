#pragma once
// FUZZ_CHECK: an invariant of a fuzz target. A failure names the condition
// through the sanitizer's report channel (stderr is closed while fuzzing, so
// the program's log lines stay out) and aborts, which libFuzzer records as a
// crash with the input that caused it.

#include <cstdio>
#include <cstdlib>

extern "C" void __sanitizer_report_error_summary(const char* summary);

namespace orvalis::fuzz {

[[noreturn]] inline void checkFailed(const char* cond, const char* file, int line) {
  char text[512];
  std::snprintf(text, sizeof text, "fuzz invariant failed: %s (%s:%d)", cond, file, line);
  __sanitizer_report_error_summary(text);
  std::abort();
}

}  // namespace orvalis::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::orvalis::fuzz::checkFailed(#cond, __FILE__, __LINE__))
