/*
 * Builds packets by appending fields to a four-byte frame and reads replies at fixed offsets. The
 * length stays zero until setPacketLength fills it in, so that call comes after the last field.
 * The parsers check the size before they touch a field and return nullopt when it does not fit.
 */
#include "protocol/packets.h"

namespace orvalis {
namespace {

Bytes start(std::uint8_t header, std::uint8_t id) { return Bytes{header, id, 0, 0}; }

// A packet whose only field is one 32-bit number.
Bytes withNumber(std::uint8_t header, std::uint8_t id, std::uint32_t value) {
  // buildGpsAck(5), for one, gives F8 03 08 00 05 00 00 00.
  Bytes p = start(header, id);
  append(p, littleEndianUint32(value));
  setPacketLength(p);
  return p;
}

}  // namespace

void setPacketLength(Bytes& packet) {
  // A packet of 300 bytes gets 2C 01.
  auto len = littleEndianUint16(static_cast<std::uint16_t>(packet.size()));
  packet[2] = len[0];
  packet[3] = len[1];
}

Bytes buildDecreateGame(std::uint32_t uid) { return withNumber(kGameHeader, game::kDecreateGame, uid); }

Bytes buildLeaveGame(std::uint32_t reason) { return withNumber(kGameHeader, game::kLeaveGame, reason); }

Bytes buildChatFromHost(std::uint8_t pid, bool gameStarted, std::string_view message) {
  Bytes p = start(kGameHeader, game::kChatFromHost);
  p.push_back(1);  // one recipient
  p.push_back(pid);
  p.push_back(pid);
  // The in-game form has four more bytes before the text: "hi" makes 15 bytes here, 11 in the
  // lobby form.
  if (gameStarted) {
    p.push_back(0x20);
    append(p, littleEndianUint32(0));
  } else {
    p.push_back(0x10);
  }
  append(p, message);
  p.push_back(0);
  setPacketLength(p);
  return p;
}

Bytes buildStopLag(std::uint8_t pid) {
  Bytes p = start(kGameHeader, game::kStopLag);
  p.push_back(pid);
  append(p, littleEndianUint32(kLagTimeMs));
  setPacketLength(p);
  return p;
}

Bytes buildStartLag(const std::vector<std::uint8_t>& pids) {
  Bytes p = start(kGameHeader, game::kStartLag);
  // The count comes first, then five bytes per player: two players make 4 + 1 + 10 = 15 bytes.
  p.push_back(static_cast<std::uint8_t>(pids.size()));
  for (std::uint8_t pid : pids) {
    p.push_back(pid);
    append(p, littleEndianUint32(kLagTimeMs));
  }
  setPacketLength(p);
  return p;
}

Bytes buildGpsInit() { return withNumber(kGpsHeader, gps::kInit, gps::kProtocolVersion); }

Bytes buildGpsAck(std::uint32_t received) { return withNumber(kGpsHeader, gps::kAck, received); }

Bytes buildGpsReconnect(std::uint8_t pid, std::uint32_t key, std::uint32_t received) {
  Bytes p = start(kGpsHeader, gps::kReconnect);
  p.push_back(pid);
  append(p, littleEndianUint32(key));
  append(p, littleEndianUint32(received));
  setPacketLength(p);
  return p;
}

std::optional<GpsInitReply> parseGpsInit(ByteView p) {
  if (p.size() != 12 || !isPacket(p, kGpsHeader, gps::kInit)) return std::nullopt;
  // The port is in bytes 4-5 and the key in 7-10; byte 6 is passed over.
  return GpsInitReply{readUint16LE(&p[4]), readUint32LE(&p[7]), p[11]};
}

std::optional<std::uint32_t> parseGpsCount(ByteView p, std::uint8_t id) {
  if (p.size() != 8 || !isPacket(p, kGpsHeader, id)) return std::nullopt;
  return readUint32LE(&p[4]);
}

std::optional<std::uint8_t> parseSlotInfoJoinPid(ByteView p) {
  if (p.size() < 6) return std::nullopt;
  const std::size_t slotTableLen = readUint16LE(&p[4]);
  // The id follows the slot table, so a table of 10 bytes puts it at index 16 and needs 17 bytes.
  // Header and packet id are not checked here.
  if (p.size() < slotTableLen + 7) return std::nullopt;
  return p[6 + slotTableLen];
}

}  // namespace orvalis
