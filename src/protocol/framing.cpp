#include "protocol/framing.h"

namespace orvalis {

Bytes decodeStatString(ByteView encoded) {
  Bytes out;
  out.reserve(encoded.size());
  std::uint8_t mask = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const std::size_t k = i % 8;
    if (k == 0) {
      mask = encoded[i];
      continue;
    }
    const bool stored = (mask >> k) & 1;
    out.push_back(stored ? encoded[i] : static_cast<std::uint8_t>(encoded[i] - 1));
  }
  return out;
}

std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

}  // namespace orvalis
