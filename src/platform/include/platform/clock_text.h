#pragma once
// The time of day as the player's system writes it: its locale's choice of
// 24 or 12 hours, the same as the page's own times. The log keeps its one
// fixed form (log.h).

#include <chrono>
#include <string>

namespace orvalis::clocktext {

// With seconds ("21:04:05", or "9:04:05 PM" where the locale counts 12
// hours). Linux: the locale of LC_TIME (LC_ALL, LANG); Windows: the user's.
[[nodiscard]] std::string LocaleClockTime(std::chrono::system_clock::time_point t);

}  // namespace orvalis::clocktext
