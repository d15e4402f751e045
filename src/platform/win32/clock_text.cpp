#include "platform/clock_text.h"

#include <windows.h>

#include <ctime>

#include "platform/win32/text.h"

namespace orvalis::clocktext {

std::string LocaleClockTime(std::chrono::system_clock::time_point t) {
  const std::time_t at = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_s(&tm, &at);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  // The user's own time format, as Windows' clock shows it.
  wchar_t buf[64];
  int n = ::GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buf, 64);
  if (n <= 1) {
    char plain[16];
    std::size_t k = std::strftime(plain, sizeof plain, "%H:%M:%S", &tm);
    return std::string(plain, k);
  }
  return win32::Utf8(std::wstring_view(buf, static_cast<std::size_t>(n - 1)));
}

}  // namespace orvalis::clocktext
