#pragma once
// GameInfo: one parsed, advertised game. Records never change after they are
// made and are shared as shared_ptr<const GameInfo> between the Host's table,
// its lists and a joined Connection.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/bytes.h"

namespace orvalis {

struct GameInfo {
  std::string Gamename;          // byte string, without its zero byte
  std::uint32_t UID = 0;         // advertised as the host counter
  net::IPv4 RemoteAddr;          // the game host as the service lists it
  int RemotePort = 0;
  std::uint32_t HostCounter = 0; // the game host's own host counter
  bool UseSessionKey = false;    // no third party label for RemoteAddr
  Bytes bytes;                   // the rewritten GAMEINFO packet
  Clock::TimePoint time;         // when the record was made (monotonic)
  std::int32_t SlotsTaken = 0;
  std::int32_t SlotsTotal = 0;
  std::string Map;

  // Where a join connects to: the address rewrite table applied.
  [[nodiscard]] std::pair<net::IPv4, int> Remote() const;
};

// Remote() against a given rewrite table; Remote() passes IPRewrite().
[[nodiscard]] std::pair<net::IPv4, int> remoteWith(
    const GameInfo& game, const std::unordered_map<std::string, std::string>& rewrite);

}  // namespace orvalis
