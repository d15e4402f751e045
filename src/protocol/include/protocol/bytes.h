/*
 * Builds and reads integers by shifting, so the results do not depend on the machine's byte order
 * or on alignment. The readers take a bare pointer and check no length: the caller must have made
 * sure of 2 or 4 bytes.
 */
#pragma once
// Byte strings and the little-endian field helpers of the game's packets.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// 0x1234 becomes 34 12.
[[nodiscard]] constexpr std::array<std::uint8_t, 2> littleEndianUint16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

[[nodiscard]] constexpr std::array<std::uint8_t, 4> littleEndianUint32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

[[nodiscard]] constexpr std::uint16_t readUint16LE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
[[nodiscard]] constexpr std::uint32_t readUint32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The view must not point into out itself, as growing the vector can move its data.
inline void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
template <std::size_t N>
inline void append(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Adds no zero byte; a caller that needs one appends it.
inline void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

[[nodiscard]] inline std::string toString(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}
[[nodiscard]] inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lower-case hex, for tests and diagnostics.
[[nodiscard]] std::string toHex(ByteView bytes);

}  // namespace orvalis
