// The game-list reply over any body: the fast reader's answer is always the
// strict reader's (the same records, or no map from both), and the "/games"
// reply written directly has the very bytes of the JSON library's, for the
// records read and for rows whose texts are the raw input (any bytes,
// invalid UTF-8 included).
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_check.h"
#include "lists/web_games.h"

namespace {

using namespace orvalis;
using Json = nlohmann::ordered_json;

std::string libraryBytes(const WebGamelist& l) { return ToJSON(l).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto fast = parseAppGames(body);
  const auto strict = parseAppGamesStrict(body);
  FUZZ_CHECK(fast.has_value() == strict.has_value());
  if (fast) FUZZ_CHECK(*fast == *strict);

  WebGamelist list = NewWebGamelist();
  WebGame raw;
  raw.UID = size > 4 ? readUint32LE(data) : 0xFFFFFFFFu;
  raw.Gamename = body;
  raw.IP = body.substr(0, size / 2);
  raw.Map = body.substr(size / 2);
  raw.Location = body;
  raw.SlotsTaken = -static_cast<std::int32_t>(size);
  raw.SlotsTotal = std::numeric_limits<std::int32_t>::min();
  list.Others.rows.push_back(raw);
  raw.AppGame = AppGame{};
  raw.AppGame->Name = body;
  raw.AppGame->Uptime = body.substr(size / 3);
  list.Public.rows.push_back(raw);
  if (fast) {
    for (const auto& [name, game] : *fast) {
      WebGame row;
      row.Gamename = name;
      row.AppGame = game;
      (game.BotID < kFirstPublicBotID ? list.Autohost : list.Public).rows.push_back(row);
    }
  }
  FUZZ_CHECK(WriteJSON(list) == libraryBytes(list));
  return 0;
}
