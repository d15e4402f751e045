#include "protocol/record.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace orvalis {
namespace {

// Bytes of the decoded stat string before the map path.
constexpr std::size_t kStatStringSkip = 13;

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The map's file name: the last backslash-separated piece, one ending off.
std::string mapName(ByteView path) {
  std::string piece = toString(path);
  const std::size_t slash = piece.rfind('\\');
  if (slash != std::string::npos) piece.erase(0, slash + 1);
  if (endsWith(piece, ".w3x") || endsWith(piece, ".w3m")) piece.resize(piece.size() - 4);
  return piece;
}

}  // namespace

std::optional<ServiceRecord> parseServiceRecord(ByteView record, std::uint32_t uid,
                                                std::uint16_t port, std::int32_t war3Version) {
  ByteCursor in(record);
  Bytes out{kGameHeader, game::kGameInfo, 0, 0};
  out.reserve(record.size() + 4);

  in.skip(4);  // frame
  if (in.remaining() < 4) return std::nullopt;
  ByteView addrBytes = in.take(4);
  std::array<std::uint8_t, 4> remoteAddr{};
  std::copy(addrBytes.begin(), addrBytes.end(), remoteAddr.begin());

  append(out, in.take(4));  // product identifier
  in.skip(4);               // the record's game version
  append(out, littleEndianUint32(static_cast<std::uint32_t>(war3Version)));

  if (in.remaining() < 4) return std::nullopt;
  const std::uint32_t hostCounter = in.u32();
  append(out, littleEndianUint32(uid));

  append(out, in.take(4));  // entry key

  ByteView nameField = in.cstringField();
  append(out, nameField);
  std::string gamename = toString(nameField);
  if (!gamename.empty() && gamename.back() == '\0') gamename.pop_back();

  append(out, in.take(1));

  ByteView statField = in.cstringField();
  append(out, statField);
  if (!statField.empty() && statField.back() == 0) statField = statField.first(statField.size() - 1);
  const Bytes stat = decodeStatString(statField);
  if (stat.size() < kStatStringSkip) return std::nullopt;
  ByteCursor statIn(stat);
  statIn.skip(kStatStringSkip);
  std::string map = mapName(statIn.cstring());

  if (in.remaining() < 4) return std::nullopt;
  const std::uint32_t slotsTotal = in.u32();
  append(out, littleEndianUint32(slotsTotal));

  append(out, in.take(4));  // game type
  append(out, in.take(4));
  // No check of its own: a record cut short here is a failure, not a skip.
  const std::uint32_t slotsOpen = in.u32();
  append(out, littleEndianUint32(slotsOpen));

  append(out, in.take(4));  // uptime

  if (in.remaining() < 2) return std::nullopt;
  const std::uint16_t remotePort = in.u16();
  append(out, littleEndianUint16(port));
  // Name and stat string can take it past what the 16-bit length counts.
  if (out.size() > 0xFFFF) return std::nullopt;
  setPacketLength(out);

  ServiceRecord parsed;
  parsed.Gamename = std::move(gamename);
  parsed.RemoteAddr = remoteAddr;
  parsed.RemotePort = remotePort;
  parsed.HostCounter = hostCounter;
  parsed.SlotsTotal = slotsTotal;
  parsed.SlotsOpen = slotsOpen;
  parsed.Map = std::move(map);
  parsed.bytes = std::move(out);
  return parsed;
}

}  // namespace orvalis
