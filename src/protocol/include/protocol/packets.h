#pragma once
// The packet catalogue: ids, and every packet this client builds or reads
// field by field. Pure functions; the sockets live elsewhere.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace orvalis {

inline constexpr std::uint8_t kGameHeader = 0xF7;  // game packet
inline constexpr std::uint8_t kGpsHeader = 0xF8;   // disconnect-protection packet

namespace game {
inline constexpr std::uint8_t kSlotInfoJoin = 0x04;
inline constexpr std::uint8_t kCountdownEnd = 0x0B;
inline constexpr std::uint8_t kIncomingAction = 0x0C;
inline constexpr std::uint8_t kChatFromHost = 0x0F;
inline constexpr std::uint8_t kStartLag = 0x10;
inline constexpr std::uint8_t kStopLag = 0x11;
inline constexpr std::uint8_t kReqJoin = 0x1E;
inline constexpr std::uint8_t kLeaveGame = 0x21;
inline constexpr std::uint8_t kGameInfo = 0x30;
inline constexpr std::uint8_t kDecreateGame = 0x33;
inline constexpr std::uint8_t kIncomingAction2 = 0x48;
}  // namespace game

namespace gps {
inline constexpr std::uint8_t kInit = 1;
inline constexpr std::uint8_t kReconnect = 2;
inline constexpr std::uint8_t kAck = 3;
inline constexpr std::uint32_t kProtocolVersion = 1;
}  // namespace gps

// The reason sent when this client ends a connection for the player.
inline constexpr std::uint32_t kLeaveReasonClient = 100;
// Lag time that built START_LAG/STOP_LAG packets report.
inline constexpr std::uint32_t kLagTimeMs = 60000;

// F7 0C 06 00 00 00: an INCOMING_ACTION with interval 0 and no actions.
inline constexpr std::array<std::uint8_t, 6> EmptyAction = {0xF7, 0x0C, 0x06, 0x00, 0x00, 0x00};

[[nodiscard]] inline bool isPacket(ByteView p, std::uint8_t header, std::uint8_t id) {
  return p.size() >= 2 && p[0] == header && p[1] == id;
}

// Writes the total size into bytes 2-3; the packet must be at least 4 bytes.
void setPacketLength(Bytes& packet);

// ---- built by this client
[[nodiscard]] Bytes buildDecreateGame(std::uint32_t uid);
[[nodiscard]] Bytes buildLeaveGame(std::uint32_t reason);
// Lobby form before the game started, in-game form after.
[[nodiscard]] Bytes buildChatFromHost(std::uint8_t pid, bool gameStarted, std::string_view message);
[[nodiscard]] Bytes buildStopLag(std::uint8_t pid);
[[nodiscard]] Bytes buildStartLag(const std::vector<std::uint8_t>& pids);
[[nodiscard]] Bytes buildGpsInit();
[[nodiscard]] Bytes buildGpsAck(std::uint32_t received);
[[nodiscard]] Bytes buildGpsReconnect(std::uint8_t pid, std::uint32_t key, std::uint32_t received);

// ---- read from the game host
struct GpsInitReply {
  std::uint16_t reconnectPort;
  std::uint32_t reconnectKey;
  std::uint8_t numEmptyActions;
};
// Exactly 12 bytes, F8 01.
[[nodiscard]] std::optional<GpsInitReply> parseGpsInit(ByteView p);
// GPS_ACK (F8 03) or GPS_RECONNECT (F8 02) of exactly 8 bytes: the count of
// the game client's packets the host has received.
[[nodiscard]] std::optional<std::uint32_t> parseGpsCount(ByteView p, std::uint8_t id);
// The player's id from a SLOTINFOJOIN, when the packet is long enough.
[[nodiscard]] std::optional<std::uint8_t> parseSlotInfoJoinPid(ByteView p);

}  // namespace orvalis
