#include "platform/secret.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <span>
#include <vector>

#include "util/text.h"

namespace orvalis::secret {

Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  const NTSTATUS st = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return fail("reading random bytes: status " + std::to_string(static_cast<long>(st)));
  return encodeHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace orvalis::secret
