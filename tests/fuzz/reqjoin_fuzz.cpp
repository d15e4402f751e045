// rewriteReqJoin over any REQJOIN long enough to name a game, for any account
// name, host counter and session key. The rewritten request's length field
// equals its size; its bytes are exactly the received ones with host
// counter, entry key and name replaced; the name is the account's unless the
// client's differs from it only in letter case. A request that would outgrow
// the 16-bit length comes back empty.
//
// Input: [name length][account name][flags][host counter 4][session key 8]
// then the packet. Flag bit 0: use the session key; bit 1: add 1100 bytes of
// filler at the end per unit of bits 2-7, so requests near the 16-bit limit
// are reached.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "connection/reqjoin.h"
#include "fuzz_check.h"
#include "protocol/packets.h"

namespace {

using namespace orvalis;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t nameLen = data[0] % 32;
  if (size < 1 + nameLen + 13) return 0;
  std::string username(reinterpret_cast<const char*>(data + 1), nameLen);
  // Account names never hold a zero byte.
  if (username.find('\0') != std::string::npos) return 0;
  const std::uint8_t* p = data + 1 + nameLen;
  const bool useSessionKey = p[0] & 1;
  const std::size_t filler = (p[0] & 2) ? static_cast<std::size_t>(p[0] >> 2) * 1100 : 0;
  const std::uint32_t hostCounter = readUint32LE(p + 1);
  std::int64_t sessionKey;
  std::memcpy(&sessionKey, p + 5, 8);
  Bytes packet(p + 13, data + size);
  if (packet.size() < kMinReqJoinSize) return 0;
  if (filler > 0) packet.insert(packet.end(), filler, 0xAB);
  // readPacket never hands over more than 16 bits can frame.
  if (packet.size() > 0xFFFF) packet.resize(0xFFFF);

  FUZZ_CHECK(reqJoinGameId(packet) == readUint32LE(&packet[4]));
  const ReqJoinRewrite out = rewriteReqJoin(packet, hostCounter, useSessionKey, username, sessionKey);
  const Bytes& q = out.packet;

  // The expected request, field by field.
  const std::uint32_t entryKey = readUint32LE(&packet[8]);
  Bytes want(packet.begin(), packet.begin() + 4);
  append(want, littleEndianUint32(entryKey != 0 ? kDefaultHostCounter : hostCounter));
  append(want, littleEndianUint32(useSessionKey ? static_cast<std::uint32_t>(sessionKey) : entryKey));
  want.push_back(packet.size() > 12 ? packet[12] : 0);
  std::size_t at = std::min<std::size_t>(19, packet.size());
  want.insert(want.end(), packet.begin() + std::min<std::size_t>(13, packet.size()), packet.begin() + at);
  std::size_t end = at;
  while (end < packet.size() && packet[end] != 0) ++end;
  const std::string localName(packet.begin() + at, packet.begin() + end);
  const std::string sent = equalFold(localName, username) ? localName : username;
  append(want, sent);
  want.push_back(0);
  if (end < packet.size()) want.insert(want.end(), packet.begin() + end + 1, packet.end());
  if (want.size() > 0xFFFF) {
    FUZZ_CHECK(q.empty());  // refused: no length field could frame it
  } else {
    setPacketLength(want);
    FUZZ_CHECK(readUint16LE(&q[2]) == q.size());
    FUZZ_CHECK(q == want);
  }
  FUZZ_CHECK(out.localName == localName);
  FUZZ_CHECK(out.defaultHostCounter == (entryKey != 0));
  FUZZ_CHECK(out.shouldSpoofcheck == (entryKey == 0));
  FUZZ_CHECK(out.usedSessionKey == useSessionKey);
  return 0;
}
