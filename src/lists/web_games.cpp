#include "lists/web_games.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "web/bot_tables.h"
#include "web/web_client.h"

namespace orvalis {
namespace {

using Json = nlohmann::ordered_json;

// A present key of the wrong type spoils the whole reply; null or absent
// leaves the field as it is.
bool readInt(const nlohmann::json& obj, const char* key, std::int32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readAppGame(const nlohmann::json& obj, AppGame& g) {
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  return readInt(obj, "id", g.ID) && readInt(obj, "bot_id", g.BotID) &&
         readText(obj, "location", g.Location) && readText(obj, "name", g.Name) &&
         readText(obj, "map", g.Map) && readText(obj, "host", g.Host) &&
         readInt(obj, "slots_taken", g.SlotsTaken) && readInt(obj, "slots_total", g.SlotsTotal) &&
         readText(obj, "uptime", g.Uptime);
}

bool lessRows(const WebGame& a, const WebGame& b) {
  // std::string compares as unsigned bytes, a prefix first.
  return a.Order() < b.Order();
}

Json sliceJSON(const WebGameSlice& s) {
  Json arr = Json::array();
  for (const auto& g : s.rows) arr.push_back(ToJSON(g));
  return arr;
}

}  // namespace

std::string WebGame::Order() const {
  if (!AppGame) return "z-" + Location + "-" + Gamename;
  if (AppGame->BotID < kFirstPublicBotID) return "y-" + Gamename;
  return "a-" + std::to_string(AppGame->BotID) + "-" + Gamename;
}

bool WebGameSlice::Less(std::size_t i, std::size_t j) const { return lessRows(rows[i], rows[j]); }

void WebGameSlice::Swap(std::size_t i, std::size_t j) { std::swap(rows[i], rows[j]); }

void WebGameSlice::Sort() { std::sort(rows.begin(), rows.end(), lessRows); }

WebGamelist NewWebGamelist() { return {}; }

std::optional<AppGameMap> parseAppGames(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  AppGameMap games;
  if (doc.is_null()) return games;
  if (!doc.is_array()) return std::nullopt;
  for (const auto& item : doc) {
    AppGame g;
    if (!readAppGame(item, g)) return std::nullopt;
    std::string name = g.Name;
    games.insert_or_assign(std::move(name), std::move(g));
  }
  return games;
}

std::optional<AppGameMap> getAppGames(const std::string& gameListBaseURL) {
  web::Response r = web::Get(gameListBaseURL + "/allgames", web::kQuickLimits);
  if (!r.ok()) return std::nullopt;
  return parseAppGames(r.body);
}

WebGamelist buildWebGamelist(const std::vector<std::shared_ptr<const GameInfo>>& games,
                             const std::optional<AppGameMap>& appGames) {
  WebGamelist list = NewWebGamelist();
  for (const auto& info : games) {
    WebGame row;
    row.UID = info->UID;
    row.Gamename = info->Gamename;
    row.IP = info->RemoteAddr.String();
    row.SlotsTaken = info->SlotsTaken;
    row.SlotsTotal = info->SlotsTotal;
    row.Map = info->Map;
    if (appGames) {
      auto it = appGames->find(row.Gamename);
      if (it != appGames->end()) row.AppGame = it->second;
    }
    if (row.AppGame) {
      (row.AppGame->BotID < kFirstPublicBotID ? list.Autohost : list.Public).rows.push_back(std::move(row));
      continue;
    }
    std::string label = GetThirdPartyBot(row.IP);
    if (label.empty()) continue;  // still advertised, just not shown
    const bool mmh = label.find("MMH") != std::string::npos;
    row.Location = std::move(label);
    (mmh ? list.Public : list.Others).rows.push_back(std::move(row));
  }
  list.Public.Sort();
  list.Autohost.Sort();
  return list;
}

Json ToJSON(const AppGame& g) {
  return Json{{"id", g.ID},
              {"bot_id", g.BotID},
              {"location", g.Location},
              {"name", g.Name},
              {"map", g.Map},
              {"host", g.Host},
              {"slots_taken", g.SlotsTaken},
              {"slots_total", g.SlotsTotal},
              {"uptime", g.Uptime}};
}

Json ToJSON(const WebGame& g) {
  return Json{{"uid", g.UID},
              {"gamename", g.Gamename},
              {"ip", g.IP},
              {"app_game", g.AppGame ? ToJSON(*g.AppGame) : Json(nullptr)},
              {"slots_taken", g.SlotsTaken},
              {"slots_total", g.SlotsTotal},
              {"map", g.Map},
              {"location", g.Location}};
}

Json ToJSON(const WebGamelist& l) {
  return Json{{"publicGames", sliceJSON(l.Public)},
              {"autohostGames", sliceJSON(l.Autohost)},
              {"otherGames", sliceJSON(l.Others)}};
}

}  // namespace orvalis
