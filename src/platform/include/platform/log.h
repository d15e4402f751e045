#pragma once
// The one logger: each line goes to standard error whole, prefixed with the
// local date and time ("2018/10/15 21:04:05 "). Control characters in the
// text are written as \xNN, so a line is always one line. Safe from any
// thread. Once StartFile has run, the same bytes also go to the log file.

#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
// The text printf would make of fmt and ap (ap is used up).
std::string VFormat(const char* fmt, va_list ap);

// The local time of day of t as the log shows it ("21:04:05").
[[nodiscard]] std::string LocalClockTime(std::chrono::system_clock::time_point t);

// The log file's name in its folder, and how far it grows: then it becomes
// orvalis.log.1 (the older ones .2 and .3; the oldest is dropped).
inline constexpr const char* kFileName = "orvalis.log";
inline constexpr std::uint64_t kRotateBytes = 1u << 20;
inline constexpr int kKeptFiles = 3;

// From now on every line also goes to folder/orvalis.log, which is created
// (with its folders) for the user alone; lines are appended one write each,
// so that instances of the same user writing the same file keep their lines
// whole. Without a file, or when a write fails, lines still reach standard
// error, where the failure is said once. Called once, before other threads
// log.
void StartFile(const std::string& folder);
// The open log file's path; none before StartFile or when it failed.
[[nodiscard]] std::optional<std::string> FilePath();

// Tests rotate small files, and start afresh.
void SetRotateBytesForTest(std::uint64_t bytes);
void CloseFileForTest();

// Tests capture lines (without the time prefix) through a sink; lines still
// reach stderr. Pass an empty function to remove the sink.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace orvalis::log
