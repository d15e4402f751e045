#include <unistd.h>

#include "../log_os.h"

namespace orvalis::log::os {

// One write(2) per line keeps lines whole across threads and processes.
void WriteLine(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LocalTime(std::time_t t, std::tm& out) { localtime_r(&t, &out); }

}  // namespace orvalis::log::os
