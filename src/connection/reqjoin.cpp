#include "connection/reqjoin.h"

#include <algorithm>
#include <cassert>
#include <cctype>

#include "protocol/cursor.h"
#include "protocol/packets.h"

namespace orvalis {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

JoinHead classifyJoinHead(ByteView head) {
  assert(head.size() >= 4);
  if (head[0] != kGameHeader || head[1] != game::kReqJoin) return JoinHead::kNotReqJoin;
  if (readUint16LE(head.data() + 2) < kMinReqJoinSize) return JoinHead::kBadSize;
  return JoinHead::kReqJoin;
}

std::optional<std::uint32_t> reqJoinGameId(ByteView packet) {
  if (packet.size() < kMinReqJoinSize) return std::nullopt;
  return readUint32LE(packet.data() + 4);
}

ReqJoinRewrite rewriteReqJoin(ByteView packet, std::uint32_t hostCounter, bool useSessionKey,
                              const std::string& username, std::int64_t sessionKey) {
  assert(packet.size() >= kMinReqJoinSize);
  ReqJoinRewrite out;
  ByteCursor in(packet);
  append(out.packet, in.take(4));
  in.skip(4);  // the advertised uid
  const std::uint32_t entryKey = in.u32();

  if (entryKey != 0) {
    out.defaultHostCounter = true;
    append(out.packet, littleEndianUint32(kDefaultHostCounter));
  } else {
    out.shouldSpoofcheck = true;
    append(out.packet, littleEndianUint32(hostCounter));
  }

  if (useSessionKey) {
    out.usedSessionKey = true;
    append(out.packet, littleEndianUint32(static_cast<std::uint32_t>(sessionKey)));
  } else {
    append(out.packet, littleEndianUint32(entryKey));
  }

  // One byte that must be there even when the client left it out, then two
  // fields copied as far as the packet goes.
  ByteView oneByte = in.take(1);
  if (oneByte.empty()) {
    out.packet.push_back(0);
  } else {
    append(out.packet, oneByte);
  }
  append(out.packet, in.take(2));
  append(out.packet, in.take(4));

  ByteView name = in.cstring();
  out.localName = toString(name);
  if (lower(out.localName) == lower(username)) {
    append(out.packet, name);
  } else {
    append(out.packet, username);
  }
  out.packet.push_back(0);

  append(out.packet, in.rest());
  // An account name longer than the client's can take a request at the
  // limit past what the 16-bit length counts: refused, never sent misframed.
  if (out.packet.size() > 0xFFFF) {
    out.packet.clear();
    return out;
  }
  setPacketLength(out.packet);
  return out;
}

}  // namespace orvalis
