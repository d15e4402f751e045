#include <windows.h>

#include "../log_os.h"

namespace orvalis::log::os {

// One WriteFile per line keeps lines whole across threads. A program
// started without a standard error (from the Start menu) has nowhere to
// write, and that is not an error.
void WriteLine(const std::string& s) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void LocalTime(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }

}  // namespace orvalis::log::os
