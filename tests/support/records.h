#pragma once
// Builds service game records (the byte strings the game lists carry) for
// tests and benchmarks. Header-only so that bench programs can use it too.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace orvalis::testing {

// The stat-string encoding: groups of a mask byte and up to 7 data bytes; a
// data byte is stored as is with its mask bit set, or plus one (for zero
// bytes, so that the result holds no zero) with the bit clear.
inline Bytes encodeStatString(ByteView decoded) {
  Bytes out;
  for (std::size_t at = 0; at < decoded.size(); at += 7) {
    const std::size_t n = std::min<std::size_t>(7, decoded.size() - at);
    std::uint8_t mask = 1;
    Bytes group;
    for (std::size_t k = 1; k <= n; ++k) {
      const std::uint8_t b = decoded[at + k - 1];
      if (b == 0) {
        group.push_back(1);
      } else {
        mask |= static_cast<std::uint8_t>(1u << k);
        group.push_back(b);
      }
    }
    out.push_back(mask);
    append(out, group);
  }
  return out;
}

// A decoded stat string: 13 bytes of map settings, the map path, the host's
// name, as the game writes them.
inline Bytes statStringFor(const std::string& mapPath, const std::string& hostName = "host") {
  Bytes s = {0x02, 0x48, 0x06, 0x40, 0x00, 0x74, 0x00, 0x74, 0x00, 0x3f, 0x81, 0x2e, 0x5b};
  append(s, mapPath);
  s.push_back(0);
  append(s, hostName);
  s.push_back(0);
  s.push_back(0);
  return s;
}

struct RecordSpec {
  std::string name = "Test Game";
  Bytes decodedStat = statStringFor("Maps\\Download\\Arena.w3x");
  std::array<std::uint8_t, 4> addr = {192, 0, 2, 55};
  std::uint16_t port = 6113;
  std::uint32_t hostCounter = 0x11223344;
  std::uint32_t entryKey = 0xAABBCCDD;
  std::uint32_t slotsTotal = 12;
  std::uint32_t slotsOpen = 10;
  std::uint32_t uptime = 42;
  Bytes trailing;  // bytes after the port
};

inline Bytes buildServiceRecord(const RecordSpec& rec) {
  Bytes r;
  append(r, littleEndianUint32(0x1C));  // frame
  append(r, ByteView(rec.addr));
  append(r, std::string_view("PX3W"));
  append(r, littleEndianUint32(26));  // the service's game version
  append(r, littleEndianUint32(rec.hostCounter));
  append(r, littleEndianUint32(rec.entryKey));
  append(r, rec.name);
  r.push_back(0);
  r.push_back(0);  // the byte between name and stat string
  append(r, encodeStatString(rec.decodedStat));
  r.push_back(0);
  append(r, littleEndianUint32(rec.slotsTotal));
  append(r, littleEndianUint32(0x00000001));  // game type
  append(r, littleEndianUint32(0x00000000));
  append(r, littleEndianUint32(rec.slotsOpen));
  append(r, littleEndianUint32(rec.uptime));
  append(r, littleEndianUint16(rec.port));
  append(r, ByteView(rec.trailing));
  return r;
}

}  // namespace orvalis::testing
