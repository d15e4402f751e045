#pragma once
// The window's three game lists: the Host's latest games joined with the
// game-list host's records (by name) and the third party bot labels.
//
// Threads: called from loopback request handlers, several at once. No lock
// of ours is held during getAppGames' request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/game_info.h"

namespace orvalis {

// One game as the service's game-list host describes it.
struct AppGame {
  std::int32_t ID = 0;
  std::int32_t BotID = 0;
  std::string Location;
  std::string Name;
  std::string Map;
  std::string Host;
  std::int32_t SlotsTaken = 0;
  std::int32_t SlotsTotal = 0;
  std::string Uptime;

  friend bool operator==(const AppGame&, const AppGame&) = default;
};

// Below this bot id a game is one of the service's autohosted games.
inline constexpr std::int32_t kFirstPublicBotID = 100;

// One row of the page's lists.
struct WebGame {
  std::uint32_t UID = 0;
  std::string Gamename;
  std::string IP;  // the address the service lists, before any rewriting
  std::optional<::orvalis::AppGame> AppGame;
  std::int32_t SlotsTaken = 0;
  std::int32_t SlotsTotal = 0;
  std::string Map;
  std::string Location;  // third party label; empty with an AppGame

  // The sort key: "a-<bot>-<name>", "y-<name>" or "z-<label>-<name>".
  [[nodiscard]] std::string Order() const;
};

struct WebGameSlice {
  std::vector<WebGame> rows;

  [[nodiscard]] std::size_t Len() const { return rows.size(); }
  // Order keys compared byte by byte.
  [[nodiscard]] bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);
  // Ascending by Less.
  void Sort();
};

struct WebGamelist {
  WebGameSlice Public;
  WebGameSlice Autohost;
  WebGameSlice Others;
};

[[nodiscard]] WebGamelist NewWebGamelist();

using AppGameMap = std::unordered_map<std::string, AppGame>;

// GameListBaseURL + "/allgames", asked for on every call, keyed by name (the
// later of two records with one name stays). The request is conditional on
// the last reply where the service gave validators; a 304 gives the map of
// that reply's body. No map on any failure; nothing logged.
[[nodiscard]] std::optional<AppGameMap> getAppGames(const std::string& gameListBaseURL);

// Parses a game-list reply body; no map when it is not an array of records.
// Invalid UTF-8 in a string reads as U+FFFD, one for each bad byte.
[[nodiscard]] std::optional<AppGameMap> parseAppGames(const std::string& body);
// The same with the general JSON reader only: slower, and the one that
// decides every body the fast reader of parseAppGames does not take. The
// two always agree; the tests hold them to it.
[[nodiscard]] std::optional<AppGameMap> parseAppGamesStrict(const std::string& body);

// Places every game of the Host's list (in its order) on its tab and sorts
// Public and Autohost. Without a map every game takes the third party path.
// Reads the third party bot table.
[[nodiscard]] WebGamelist buildWebGamelist(const std::vector<std::shared_ptr<const GameInfo>>& games,
                                           const std::optional<AppGameMap>& appGames);

// The bytes of ToJSON(l) written compactly with invalid UTF-8 replaced, as
// the loopback server replies, without building the JSON tree first.
[[nodiscard]] std::string WriteJSON(const WebGamelist& l);

// JSON in field order, with the keys the page reads.
[[nodiscard]] nlohmann::ordered_json ToJSON(const AppGame& g);
[[nodiscard]] nlohmann::ordered_json ToJSON(const WebGame& g);
[[nodiscard]] nlohmann::ordered_json ToJSON(const WebGamelist& l);

}  // namespace orvalis
