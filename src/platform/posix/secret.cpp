#include "platform/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include "util/text.h"

namespace orvalis::secret {

Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(bytes.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("reading random bytes: ") + std::strerror(errno));
    done += static_cast<std::size_t>(got);
  }
  return encodeHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace orvalis::secret
