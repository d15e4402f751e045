#include "platform/secret.h"

namespace orvalis::secret {

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  // The lengths are no secret (the key's is fixed); the bytes are.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace orvalis::secret
