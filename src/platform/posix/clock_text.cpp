#include "platform/clock_text.h"

#include <locale.h>
#include <time.h>

namespace orvalis::clocktext {

std::string LocaleClockTime(std::chrono::system_clock::time_point t) {
  const time_t at = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&at, &tm);
  // The environment's locale, without setting the program's own (which
  // would change how every number is printed).
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  char buf[64];
  std::size_t n = strftime_l(buf, sizeof buf, "%X", &tm, loc);
  freelocale(loc);
  return std::string(buf, n);
}

}  // namespace orvalis::clocktext
