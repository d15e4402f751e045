/*
 * Decodes stat strings group by group and forwards hex output to the shared encoder.
 */
#include "protocol/framing.h"

#include "util/text.h"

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
    // With mask 0x03, byte 1 stays 0x41, while byte 2, its bit clear, turns from 0x43 into 0x42.
    out.push_back(stored ? encoded[i] : static_cast<std::uint8_t>(encoded[i] - 1));
  }
  return out;
}

std::string toHex(ByteView bytes) { return encodeHex(bytes); }

}  // namespace orvalis
