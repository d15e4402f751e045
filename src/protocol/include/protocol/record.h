#pragma once
// The service's game record, parsed into the LAN advertisement that stands
// for it. Pure: no table, no clock, no sockets, so it can be fed any bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/bytes.h"

namespace orvalis {

struct ServiceRecord {
  std::string Gamename;                // without its zero byte
  std::array<std::uint8_t, 4> RemoteAddr{};  // the game host's IPv4, network order
  std::uint16_t RemotePort = 0;
  std::uint32_t HostCounter = 0;       // the game host's own host counter
  std::uint32_t SlotsTotal = 0;
  std::uint32_t SlotsOpen = 0;
  std::string Map;                     // the map's file name, ending off
  Bytes bytes;                         // the rewritten GAMEINFO packet
};

// The record as advertised under uid, joinable on port, for war3Version.
// nullopt when the record yields no game; throws ShortRead when it is cut
// short where a field has no check of its own.
[[nodiscard]] std::optional<ServiceRecord> parseServiceRecord(ByteView record, std::uint32_t uid,
                                                              std::uint16_t port,
                                                              std::int32_t war3Version);

}  // namespace orvalis
