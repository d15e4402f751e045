#pragma once
// The stand-in service's world: accounts, open games and the website's texts,
// loaded from a JSON file, and the service game records built from it.
//
// Plain data; the server guards its one copy with a mutex.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/bytes.h"

namespace orvalis::standin {

struct WorldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Account {
  std::string username;
  std::string password;
  std::int64_t sessionKey = 0;  // never 0 once loaded
  std::int32_t war3Version = 0;
  std::vector<std::string> validationKeys;
  bool validated = false;
};

// What the game-list host says about a game ("/allgames"). Kept apart from
// the client's AppGame so that the stand-in checks the client's reading of
// the reply instead of sharing it.
struct AppGameRecord {
  std::int32_t id = 0;
  std::int32_t botId = 0;
  std::string location;
  std::string host;
  std::string map;
  std::string uptime;
};

struct Game {
  std::string name;
  std::string mapPath;            // e.g. Maps\Download\Arena.w3x
  std::string hostName;           // the creator named in the stat string
  std::uint32_t slotsTotal = 12;
  std::uint32_t slotsOpen = 11;
  std::array<std::uint8_t, 4> hostAddress{127, 0, 0, 1};  // a.b.c.d in that order
  std::string hostAddressText = "127.0.0.1";
  std::uint16_t hostPort = 6112;
  std::uint32_t hostCounter = 1;
  std::uint32_t entryKey = 0;
  std::uint32_t gameType = 1;
  std::uint32_t uptime = 0;       // seconds
  std::uint32_t mapFlags = 0x00018002;
  std::uint16_t mapWidth = 116;
  std::uint16_t mapHeight = 116;
  std::uint32_t mapChecksum = 0;  // the map's own checksum, as the stat string carries it
  std::uint32_t mapSize = 0;      // bytes of the map file
  std::uint32_t mapCrc32 = 0;     // CRC-32 of the map file
  std::array<std::uint8_t, 20> mapSha1{};
  bool onHive = false;            // "list": "hive"; otherwise the website list
  std::optional<AppGameRecord> appGame;
  std::string slotsHtml;          // empty: a page made from the slots
};

struct World {
  std::int32_t war3Version = 26;  // for accounts that don't name one
  std::vector<Account> accounts;
  std::vector<Game> games;
  std::vector<std::string> thirdPartyBotLines;  // served as they are
  std::string version = "2018101502";
  std::string motd;
};

// Throws WorldError naming the offending entry.
[[nodiscard]] World ParseWorld(const nlohmann::json& j);
[[nodiscard]] World LoadWorldFile(const std::string& path);
[[nodiscard]] std::vector<Game> ParseGames(const nlohmann::json& j);
[[nodiscard]] std::vector<Account> ParseAccounts(const nlohmann::json& j, std::int32_t war3Version);

// A fresh positive, non-zero session key.
[[nodiscard]] std::int64_t NewSessionKey();

// The map's file name without folders and without its .w3x/.w3m ending.
[[nodiscard]] std::string MapName(const std::string& mapPath);

// Game versions from this one on carry the map's SHA-1 in the stat string.
inline constexpr std::int32_t kFirstVersionWithMapSha1 = 23;

// Fills in what a world file may leave out of a game's map: checksum, size,
// CRC-32 and SHA-1, all stable functions of the map path.
void DeriveMapFields(Game& game);

// The record and stat-string builders below are the tests' oracle for the
// client's decoding, so they are written apart from it on purpose and share
// none of its code: a fault in the client's decoder must not be mirrored here.

// The stat string before encoding: map flags, a zero, width, height and
// checksum (13 bytes), the map path, the host name, a closing zero, and from
// kFirstVersionWithMapSha1 on the map's SHA-1.
[[nodiscard]] Bytes BuildStatString(const Game& game, std::int32_t war3Version);
// The game's own stat-string encoding; the result holds no zero byte.
[[nodiscard]] Bytes EncodeStatString(ByteView raw);
// The service game record of one game, as the lists carry it.
[[nodiscard]] Bytes BuildGameRecord(const Game& game, std::int32_t war3Version);

// Exactly 2 * out.size() hex digits, either case; false otherwise.
[[nodiscard]] bool HexDecode(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace orvalis::standin
