#pragma once
// The resend buffer's accounting, kept apart from the sockets so it can be
// tested and fuzzed on its own.

#include <algorithm>
#include <cstdint>

namespace orvalis {

// How many packets at the front of the resend buffer the game host's count
// lets go. The buffer holds the last `held` of the `total` packets the game
// client sent; a count at or below those before the buffer frees nothing,
// and a count past the end frees the whole buffer.
[[nodiscard]] inline std::int64_t acknowledgedPackets(std::int64_t total, std::int64_t held,
                                                      std::int64_t lastPacket) {
  const std::int64_t already = total - held;
  if (lastPacket <= already) return 0;
  return std::min(lastPacket - already, held);
}

}  // namespace orvalis
