#pragma once
// The fuzz targets' own reading of a service record's shape, written apart
// from the client's parser so that it can judge it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz_check.h"
#include "protocol/bytes.h"

namespace orvalis::fuzz {

inline std::uint32_t u32At(const Bytes& b, std::size_t at) { return readUint32LE(&b[at]); }

// Length of a zero-terminated field starting at `at`, zero included; 0 when
// no zero byte follows.
inline std::size_t fieldLength(const Bytes& r, std::size_t at) {
  for (std::size_t i = at; i < r.size(); ++i) {
    if (r[i] == 0) return i - at + 1;
  }
  return 0;
}

// The lengths of the name and stat-string fields (zero bytes included) of a
// record that must yield a game; none for one that must not.
struct RecordShape {
  std::size_t n, m;
};
inline std::optional<RecordShape> expectedShape(const Bytes& r) {
  if (r.size() < 24) return std::nullopt;
  const std::size_t n = fieldLength(r, 24);
  if (n == 0 || 25 + n >= r.size()) return std::nullopt;
  const std::size_t m = fieldLength(r, 25 + n);
  const std::size_t encoded = m - 1;
  if (m == 0 || encoded - (encoded + 7) / 8 < 13 || r.size() < 47 + n + m || 43 + n + m > 0xFFFF) {
    return std::nullopt;
  }
  return RecordShape{n, m};
}

// out is the GAMEINFO of record r: its fields rewritten for our uid as host
// counter, the game version and the join port.
inline void checkGameInfo(const Bytes& out, const Bytes& r, RecordShape shape, std::uint32_t uid,
                          std::int32_t version, std::uint16_t port) {
  const auto [n, m] = shape;
  FUZZ_CHECK(out.size() == 43 + n + m);
  FUZZ_CHECK(out[0] == 0xF7 && out[1] == 0x30);
  FUZZ_CHECK(readUint16LE(&out[2]) == out.size());
  FUZZ_CHECK(std::memcmp(&out[4], &r[8], 4) == 0);                  // product
  FUZZ_CHECK(u32At(out, 8) == static_cast<std::uint32_t>(version));
  FUZZ_CHECK(u32At(out, 12) == uid);                                 // host counter
  FUZZ_CHECK(std::memcmp(&out[16], &r[20], 4 + n + 1 + m + 20) == 0);  // entry key .. uptime
  FUZZ_CHECK(readUint16LE(&out[out.size() - 2]) == port);
}

}  // namespace orvalis::fuzz
