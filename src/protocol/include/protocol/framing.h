#pragma once
// Cutting a byte stream into framed packets, and the stat-string decoding.
//
// Frame: header byte (0xF7 game packet, 0xF8 disconnect-protection packet),
// id byte, 16-bit little-endian total length including these four bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/bytes.h"

namespace orvalis {

// Any stream that can read exactly n bytes or fail with an error text.
template <class S>
concept ByteStream = requires(S& s, std::uint8_t* buf, std::size_t n, std::string& err) {
  { s.ReadFull(buf, n, err) } -> std::same_as<bool>;
};

struct PacketResult {
  Bytes packet;       // the whole packet, frame included; empty on failure
  std::string error;  // empty on success
  [[nodiscard]] bool ok() const { return error.empty(); }
};

inline constexpr std::size_t kFrameSize = 4;

// Reads exactly one framed packet. The header byte and id are not examined.
// A length field below 4 cannot frame a packet and is a read failure.
template <ByteStream S>
PacketResult readPacket(S& stream) {
  std::uint8_t frame[kFrameSize];
  std::string err;
  if (!stream.ReadFull(frame, kFrameSize, err)) return {{}, err.empty() ? "read failed" : err};
  const std::uint16_t length = readUint16LE(frame + 2);
  if (length < kFrameSize) {
    return {{}, "bad packet length " + std::to_string(length)};
  }
  Bytes packet(length);
  std::copy(frame, frame + kFrameSize, packet.begin());
  if (length > kFrameSize && !stream.ReadFull(packet.data() + kFrameSize, length - kFrameSize, err)) {
    return {{}, err.empty() ? "read failed" : err};
  }
  return {std::move(packet), {}};
}

// Undoes the stat-string encoding: every 8th byte (from 0) is a mask; data
// byte k of a group was stored plus one unless bit k of its mask is set.
[[nodiscard]] Bytes decodeStatString(ByteView encoded);

}  // namespace orvalis
