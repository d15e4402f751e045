#pragma once
// The one logger: each line goes to standard error whole, prefixed with the
// local date and time ("2018/10/15 21:04:05 "). Control characters in the
// text are written as \xNN, so a line is always one line. Safe from any
// thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orvalis::log {

// printf-style; the formats of this program use %s for texts and errors.
// MinGW's own printf checks follow Microsoft's; our formatting is the C99
// one (%zu, %lld) on every system.
#ifdef __MINGW32__
#define ORVALIS_PRINTF_FORMAT gnu_printf
#else
#define ORVALIS_PRINTF_FORMAT printf
#endif
void Printf(const char* fmt, ...) __attribute__((format(ORVALIS_PRINTF_FORMAT, 1, 2)));
void Line(std::string_view text);

// The local time of day of t as the log shows it ("21:04:05").
[[nodiscard]] std::string LocalClockTime(std::chrono::system_clock::time_point t);

// Tests capture lines (without the time prefix) through a sink; lines still
// reach stderr. Pass an empty function to remove the sink.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace orvalis::log
