/*
 * Turns a JSON description of accounts, games and website texts into a World, and packs its games
 * into binary records. LoadWorldFile parses the text and hands the tree to ParseWorld, which
 * passes the arrays on to ParseAccounts and ParseGames; the field readers report a bad value as a
 * WorldError that starts with the entry's position. Map values a game leaves out are hashed from
 * its map path, so the same file gives the same maps on each load. In the other direction
 * BuildGameRecord builds the stat string, encodes it and wraps it in fixed-width fields. The one
 * piece of shared state is the session key generator, which has its own mutex.
 */
#include "world.h"

#include <arpa/inet.h>

#include <fstream>
#include <limits>
#include <algorithm>
#include <mutex>
#include <random>
#include <sstream>

#include "util/json_fields.h"
#include "util/text.h"

namespace orvalis::standin {
namespace {

using nlohmann::json;

// Three outcomes: a read error becomes a WorldError such as games[2]: "slots_total": followed by
// the reason, an empty optional gives the fallback, and otherwise the value itself is returned.
template <class T>
T readOr(const json& obj, const char* key, T fallback, const std::string& where) {
  auto field = readField<T>(obj, key);
  if (!field) throw WorldError(where + ": \"" + key + "\": " + field.error());
  return field->value_or(std::move(fallback));
}

// Callers spell out T, so a plain literal fallback such as 12 converts to the field's width
// instead of deciding it.
template <class T>
T number(const json& obj, const char* key, T fallback, const std::string& where) {
  return readOr<T>(obj, key, fallback, where);
}

std::string text(const json& obj, const char* key, const std::string& fallback, const std::string& where) {
  return readOr<std::string>(obj, key, fallback, where);
}

// Zero bytes would end the field early inside a record.
std::string cstringText(const json& obj, const char* key, const std::string& fallback, const std::string& where) {
  std::string s = text(obj, key, fallback, where);
  if (s.find('\0') != std::string::npos) throw WorldError(where + ": \"" + key + "\" holds a zero byte");
  return s;
}

// Whole units only, the rest is dropped: 59 gives "59s", 3599 gives "59m" and 7325 gives "2h 2m".
std::string uptimeText(std::uint32_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds / 3600) + "h " + std::to_string(seconds / 60 % 60) + "m";
}

// A stable stand-in for a map's checksums, so a world file need not give
// them: there is no map file to compute them from.
std::uint32_t nameHash(std::string_view s, std::uint32_t seed = 2166136261u) {
  // 32-bit FNV-1a; the product wraps modulo 2^32 by design. Reading the bytes as unsigned char
  // keeps those above 0x7f from being sign-extended, which would change the result between
  // platforms. An empty string returns the seed.
  std::uint32_t h = seed;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Maps of a few hundred kilobytes to a few megabytes, as real ones are.
constexpr std::uint32_t kSmallestMap = 200 * 1024;
// Used as a modulus on top of kSmallestMap, so derived sizes run from 204800 to 6496255 bytes.
constexpr std::uint32_t kMapSizeSpread = 6 * 1024 * 1024;

// Absent keys keep the derived values; a present one must be valid.
void parseMapSha1(const json& g, Game& game, const std::string& where) {
  // An explicit null counts as absent. The contains test has to come first, because operator[] on
  // a const object must not be given a missing key.
  if (!g.contains("map_sha1") || g["map_sha1"].is_null()) return;
  const std::string hex = text(g, "map_sha1", "", where);
  if (!HexDecode(hex, game.mapSha1)) throw WorldError(where + ": \"map_sha1\" must be 40 hex digits");
}

// Order matters here: later defaults are taken from fields read earlier, such as the entry key
// from the name and the app_game texts from the host name, map and uptime. The index serves both
// error messages and default numbers, so games[0] gets host counter 1.
Game parseGame(const json& g, std::size_t index) {
  const std::string where = "games[" + std::to_string(index) + "]";
  if (!g.is_object()) throw WorldError(where + ": must be an object");
  Game game;
  game.name = cstringText(g, "name", "", where);
  if (game.name.empty()) throw WorldError(where + ": \"name\" is missing");
  game.mapPath = cstringText(g, "map", "Maps\\Download\\Arena.w3x", where);
  game.hostName = cstringText(g, "host_name", "standin", where);
  game.slotsTotal = number<std::uint32_t>(g, "slots_total", 12, where);
  // By default one slot is taken: 12 in total leaves 11 open. The test for zero keeps the unsigned
  // subtraction from wrapping to 4294967295.
  game.slotsOpen = number<std::uint32_t>(g, "slots_open", game.slotsTotal > 0 ? game.slotsTotal - 1 : 0, where);
  game.hostAddressText = text(g, "host_address", "127.0.0.1", where);
  in_addr addr{};
  if (inet_pton(AF_INET, game.hostAddressText.c_str(), &addr) != 1) {
    throw WorldError(where + ": \"host_address\" is not an IPv4 address");
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(&addr.s_addr);
  game.hostAddress = {b[0], b[1], b[2], b[3]};
  game.hostPort = number<std::uint16_t>(g, "host_port", 6112, where);
  game.hostCounter = number<std::uint32_t>(g, "host_counter", static_cast<std::uint32_t>(index + 1), where);
  // The mask clears the top bit, so a derived key also fits a signed 32-bit integer. Games of the
  // same name derive the same key.
  game.entryKey = number<std::uint32_t>(g, "entry_key", nameHash(game.name) & 0x7fffffff, where);
  game.gameType = number<std::uint32_t>(g, "game_type", 1, where);
  game.uptime = number<std::uint32_t>(g, "uptime", 60, where);
  game.mapFlags = number<std::uint32_t>(g, "map_flags", 0x00018002, where);
  game.mapWidth = number<std::uint16_t>(g, "map_width", 116, where);
  game.mapHeight = number<std::uint16_t>(g, "map_height", 116, where);
  // Must run after the map path is set and before the reads below: it overwrites all the map's
  // derived fields, and those reads use its results as their fallbacks.
  DeriveMapFields(game);
  game.mapChecksum = number<std::uint32_t>(g, "map_checksum", game.mapChecksum, where);
  game.mapSize = number<std::uint32_t>(g, "map_size", game.mapSize, where);
  game.mapCrc32 = number<std::uint32_t>(g, "map_crc32", game.mapCrc32, where);
  parseMapSha1(g, game, where);
  const std::string list = text(g, "list", "website", where);
  if (list != "website" && list != "hive") throw WorldError(where + ": \"list\" must be \"website\" or \"hive\"");
  game.onHive = list == "hive";
  game.slotsHtml = text(g, "slots_html", "", where);
  // Absent or null leaves appGame empty; an empty object is enough to get a record made wholly of
  // defaults.
  if (g.contains("app_game") && !g["app_game"].is_null()) {
    const json& a = g["app_game"];
    const std::string aw = where + ".app_game";
    if (!a.is_object()) throw WorldError(aw + ": must be an object");
    AppGameRecord rec;
    rec.id = number<std::int32_t>(a, "id", static_cast<std::int32_t>(1000 + index), aw);
    rec.botId = number<std::int32_t>(a, "bot_id", 100, aw);
    rec.location = text(a, "location", "", aw);
    rec.host = text(a, "host", game.hostName, aw);
    rec.map = text(a, "map", MapName(game.mapPath), aw);
    rec.uptime = text(a, "uptime", uptimeText(game.uptime), aw);
    game.appGame = rec;
  }
  return game;
}

}  // namespace

// The engine is shared by all callers and is not thread-safe, hence the lock. The range starts at
// 1 because ParseAccounts takes 0 to mean that no key was given.
std::int64_t NewSessionKey() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<std::int64_t> dist(1, std::numeric_limits<std::int64_t>::max());
  return dist(rng);
}

// The list is built locally, so the first bad entry throws and the caller gets all the games or
// none.
std::vector<Game> ParseGames(const json& j) {
  if (!j.is_array()) throw WorldError("\"games\" must be an array");
  std::vector<Game> games;
  for (std::size_t i = 0; i < j.size(); ++i) games.push_back(parseGame(j[i], i));
  return games;
}

std::vector<Account> ParseAccounts(const json& j, std::int32_t war3Version) {
  if (!j.is_array()) throw WorldError("\"accounts\" must be an array");
  std::vector<Account> accounts;
  for (std::size_t i = 0; i < j.size(); ++i) {
    const std::string where = "accounts[" + std::to_string(i) + "]";
    const json& a = j[i];
    if (!a.is_object()) throw WorldError(where + ": must be an object");
    Account acc;
    acc.username = text(a, "username", "", where);
    if (acc.username.empty()) throw WorldError(where + ": \"username\" is missing");
    acc.password = text(a, "password", "", where);
    acc.sessionKey = number<std::int64_t>(a, "session_key", 0, where);
    // An explicit 0 in the file is treated like an absent key and replaced by a random one.
    if (acc.sessionKey == 0) acc.sessionKey = NewSessionKey();
    acc.war3Version = number<std::int32_t>(a, "war3version", war3Version, where);
    // Unlike map_sha1, a null here is an error: only leaving the key out means no validation keys.
    if (a.contains("validation_keys")) {
      if (!a["validation_keys"].is_array()) throw WorldError(where + ": \"validation_keys\" must be an array");
      for (const auto& k : a["validation_keys"]) {
        if (!k.is_string()) throw WorldError(where + ": \"validation_keys\" must hold strings");
        acc.validationKeys.push_back(k.get<std::string>());
      }
    }
    acc.validated = a.value("validated", false);
    accounts.push_back(std::move(acc));
  }
  return accounts;
}

World ParseWorld(const json& j) {
  if (!j.is_object()) throw WorldError("a world must be a JSON object");
  World w;
  // Read before the accounts, which take it as the default for their own version.
  w.war3Version = number<std::int32_t>(j, "war3version", w.war3Version, "world");
  if (j.contains("accounts")) w.accounts = ParseAccounts(j["accounts"], w.war3Version);
  if (j.contains("games")) w.games = ParseGames(j["games"]);
  if (j.contains("third_party_bots")) {
    if (!j["third_party_bots"].is_array()) throw WorldError("\"third_party_bots\" must be an array of lines");
    for (const auto& line : j["third_party_bots"]) {
      if (!line.is_string()) throw WorldError("\"third_party_bots\" must hold strings");
      w.thirdPartyBotLines.push_back(line.get<std::string>());
    }
  }
  // The website publishes the number as text; a string lets a world test
  // what the client makes of odd answers.
  if (j.contains("version")) {
    // An integer is written out as its decimal digits. Fractions, booleans and null are refused.
    const json& v = j["version"];
    if (v.is_number_integer()) w.version = v.dump();
    else if (v.is_string()) w.version = v.get<std::string>();
    else throw WorldError("\"version\" must be an integer or a string");
  }
  w.motd = text(j, "motd", "", "world");
  return w;
}

World LoadWorldFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WorldError("cannot open world file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) throw WorldError(path + ": not valid JSON");
  // Puts the file's path before the entry's position, as in world.json: games[0]: "name" is
  // missing.
  try {
    return ParseWorld(j);
  } catch (const WorldError& e) {
    throw WorldError(path + ": " + e.what());
  }
}

std::string MapName(const std::string& mapPath) {
  // Without a backslash rfind returns npos, and npos + 1 wraps to 0, so the whole string is kept.
  std::string name = mapPath.substr(mapPath.rfind('\\') + 1);
  // At most one ending is removed and case counts: "a.w3m.w3x" becomes "a.w3m", while "Arena.W3X"
  // stays as it is.
  for (const char* ending : {".w3x", ".w3m"}) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ending) == 0) {
      name.resize(name.size() - 4);
      break;
    }
  }
  return name;
}

// Each value hashes the same path from a different seed, so they differ from one another yet stay
// the same between runs.
void DeriveMapFields(Game& game) {
  const std::string& path = game.mapPath;
  game.mapChecksum = nameHash(path);
  game.mapSize = kSmallestMap + nameHash(path, 0x6d617073u) % kMapSizeSpread;
  game.mapCrc32 = nameHash(path, 0x63726333u);
  // Fills the 20 bytes as five hashes of four bytes, low byte first; adding i to the seed makes
  // each hash its own.
  for (std::size_t i = 0; i < game.mapSha1.size(); i += 4) {
    const std::uint32_t h = nameHash(path, 0x73686131u + static_cast<std::uint32_t>(i));
    for (std::size_t k = 0; k < 4; ++k) game.mapSha1[i + k] = static_cast<std::uint8_t>(h >> (8 * k));
  }
}

// With the path Maps\Download\Arena.w3x and the host "standin" this gives 13 + 23 + 1 + 7 + 1 + 1
// = 46 bytes, or 66 with the SHA-1.
Bytes BuildStatString(const Game& game, std::int32_t war3Version) {
  Bytes raw;
  append(raw, littleEndianUint32(game.mapFlags));
  raw.push_back(0);
  append(raw, littleEndianUint16(game.mapWidth));
  append(raw, littleEndianUint16(game.mapHeight));
  append(raw, littleEndianUint32(game.mapChecksum));
  append(raw, game.mapPath);
  raw.push_back(0);
  append(raw, game.hostName);
  raw.push_back(0);
  // A second zero, after the one that ends the host name.
  raw.push_back(0);
  if (war3Version >= kFirstVersionWithMapSha1) append(raw, ByteView(game.mapSha1));
  return raw;
}

// For example 4, 7, 0 becomes 5, 5, 7, 1: the mask 5 has bit 0 and the flag of the second byte, 4
// and 0 are raised by one, and 7 is kept. Empty input gives empty output.
Bytes EncodeStatString(ByteView raw) {
  // Groups of up to 7 bytes behind a mask byte. Even bytes are stored plus
  // one; odd bytes are stored as they are and flagged in the mask. Bit 0 of
  // the mask is always set, so no stored byte is ever zero.
  Bytes out;
  out.reserve(raw.size() + raw.size() / 7 + 1);
  for (std::size_t i = 0; i < raw.size(); i += 7) {
    const std::size_t n = std::min<std::size_t>(7, raw.size() - i);
    const std::size_t maskAt = out.size();
    std::uint8_t mask = 1;
    // Holds the mask's place, since its value is known only after the whole group has been read.
    out.push_back(0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint8_t b = raw[i + k];
      if (b % 2 == 0) {
        // Cannot overflow: the largest even byte, 254, becomes 255.
        out.push_back(static_cast<std::uint8_t>(b + 1));
      } else {
        out.push_back(b);
        // Bit 0 is taken, so byte k is flagged in bit k + 1. The seventh byte uses bit 7, which is
        // why a group holds no more than seven.
        mask = static_cast<std::uint8_t>(mask | (1u << (k + 1)));
      }
    }
    out[maskAt] = mask;
  }
  return out;
}

Bytes BuildGameRecord(const Game& game, std::int32_t war3Version) {
  // The last two bytes are the record's length, filled in at the end.
  Bytes r{0xF7, 0x30, 0, 0};
  append(r, ByteView(game.hostAddress));
  append(r, std::string_view("PX3W"));
  append(r, littleEndianUint32(static_cast<std::uint32_t>(war3Version)));
  append(r, littleEndianUint32(game.hostCounter));
  append(r, littleEndianUint32(game.entryKey));
  append(r, game.name);
  r.push_back(0);
  r.push_back(0);
  const Bytes raw = BuildStatString(game, war3Version);
  append(r, ByteView(EncodeStatString(raw)));
  // The encoded string holds no zero itself, so a reader can take this one as its end.
  r.push_back(0);
  append(r, littleEndianUint32(game.slotsTotal));
  append(r, littleEndianUint32(game.gameType));
  append(r, littleEndianUint32(1));
  append(r, littleEndianUint32(game.slotsOpen));
  append(r, littleEndianUint32(game.uptime));
  append(r, littleEndianUint16(game.hostPort));
  // Counts the entire record, the four leading bytes included, and is stored low byte first: 200
  // bytes give 200 and 0.
  const auto len = littleEndianUint16(static_cast<std::uint16_t>(r.size()));
  r[2] = len[0];
  r[3] = len[1];
  return r;
}

// The length test comes first and keeps the indexing below in range; it also refuses odd lengths.
// Bytes are written as they are decoded, so after a false return out may be partly overwritten.
// For example "4f" gives 4 * 16 + 15 = 79.
bool HexDecode(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace orvalis::standin
