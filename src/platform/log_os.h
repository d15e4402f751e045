#pragma once
// What the logger needs from the system: one per system, beside the shared
// formatting and escaping in log.cpp.

#include <ctime>
#include <string>

namespace orvalis::log::os {

// Writes one whole line to standard error in one call, so that lines stay
// whole across threads; a line that cannot be written is dropped.
void WriteLine(const std::string& line);
// The local time of t, thread-safely.
void LocalTime(std::time_t t, std::tm& out);

}  // namespace orvalis::log::os
