#pragma once
// The join request rewrite: a pure function over the game client's REQJOIN,
// kept apart from the sockets so it can be tested and fuzzed on its own.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/bytes.h"

namespace orvalis {

// Frame plus the host counter and entry key fields.
inline constexpr std::size_t kMinReqJoinSize = 12;

// What the first 4 bytes of a join connection say before the rest arrives.
enum class JoinHead {
  kReqJoin,     // a REQJOIN of a size one can have: read the rest
  kNotReqJoin,  // another header byte or id
  kBadSize,     // a REQJOIN whose length cannot hold the host counter and entry key
};
// Every field past the entry key is optional and the rest is copied whatever
// its size, so a REQJOIN may be as long as the 16-bit length can say: only
// lengths below kMinReqJoinSize are refused.
[[nodiscard]] JoinHead classifyJoinHead(ByteView head);

// The default host counter, sent when the game client asked with an entry
// key of its own.
inline constexpr std::uint32_t kDefaultHostCounter = 0xF0000000;

// The game id (the advertised uid) a REQJOIN asks for; none when fewer than
// 8 bytes follow the 4-byte frame. The header byte and id are not checked.
[[nodiscard]] std::optional<std::uint32_t> reqJoinGameId(ByteView packet);

struct ReqJoinRewrite {
  // The outgoing join request, length field recomputed; empty when it would
  // be longer than a 16-bit length can count.
  Bytes packet;
  std::string localName;   // the name the game client sent
  bool defaultHostCounter = false;  // entry key was not zero
  bool usedSessionKey = false;
  bool shouldSpoofcheck = false;    // joined under the game's own host counter
};

// Rewrites a REQJOIN for the real game: host counter, entry key and player
// name. Precondition: reqJoinGameId(packet) has a value.
[[nodiscard]] ReqJoinRewrite rewriteReqJoin(ByteView packet, std::uint32_t hostCounter,
                                            bool useSessionKey, const std::string& username,
                                            std::int64_t sessionKey);

}  // namespace orvalis
