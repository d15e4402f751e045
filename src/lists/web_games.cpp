#include "lists/web_games.h"

#include "web/service_state.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "util/json_fields.h"
#include "util/json_parse.h"
#include "util/text.h"
#include "web/bot_tables.h"
#include "web/service_state.h"
#include "web/web_client.h"

namespace orvalis {
namespace {

using Json = nlohmann::ordered_json;

// A present key of the wrong type spoils the whole reply; null or absent
// leaves the field as it is.
template <class T>
bool readInto(const nlohmann::json& obj, const char* key, T& out) {
  auto field = readField<T>(obj, key);
  if (!field) return false;
  out = field->value_or(std::move(out));
  return true;
}

bool readAppGame(const nlohmann::json& obj, AppGame& g) {
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  return readInto(obj, "id", g.ID) && readInto(obj, "bot_id", g.BotID) &&
         readInto(obj, "location", g.Location) && readInto(obj, "name", g.Name) &&
         readInto(obj, "map", g.Map) && readInto(obj, "host", g.Host) &&
         readInto(obj, "slots_taken", g.SlotsTaken) && readInto(obj, "slots_total", g.SlotsTotal) &&
         readInto(obj, "uptime", g.Uptime);
}

bool lessRows(const WebGame& a, const WebGame& b) {
  // std::string compares as unsigned bytes, a prefix first.
  return a.Order() < b.Order();
}

// The fast reader takes a body only when its answer is sure to be the
// strict reader's; a body it refuses (malformed, a float or "-0" where an
// integer belongs, anything unusual) goes to the strict reader, which also
// decides what is wrong with it.
bool fastInt(simdjson::dom::element e, std::int32_t& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return true;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
      out = static_cast<std::int32_t>(v);
      return true;
    }
    default:
      return false;
  }
}

bool fastText(simdjson::dom::element e, std::string& out) {
  if (e.is_null()) return true;
  std::string_view v;
  if (e.get_string().get(v)) return false;
  out.assign(v.data(), v.size());
  return true;
}

std::optional<AppGameMap> parseAppGamesFast(const std::string& body) {
  using simdjson::dom::element;
  // One parser per thread keeps its buffers from one request to the next.
  thread_local simdjson::dom::parser parser;
  element doc;
  if (parser.parse(body).get(doc)) return std::nullopt;
  AppGameMap games;
  if (doc.is_null()) return games;
  simdjson::dom::array items;
  if (doc.get_array().get(items)) return std::nullopt;
  games.reserve(items.size());
  for (element item : items) {
    AppGame g;
    if (!item.is_null()) {
      simdjson::dom::object obj;
      if (item.get_object().get(obj)) return std::nullopt;
      // Of two equal keys the later one counts.
      std::optional<element> id, botId, location, name, map, host, taken, total, uptime;
      for (auto field : obj) {
        const std::string_view k = field.key;
        if (k == "id") id = field.value;
        else if (k == "bot_id") botId = field.value;
        else if (k == "location") location = field.value;
        else if (k == "name") name = field.value;
        else if (k == "map") map = field.value;
        else if (k == "host") host = field.value;
        else if (k == "slots_taken") taken = field.value;
        else if (k == "slots_total") total = field.value;
        else if (k == "uptime") uptime = field.value;
      }
      const bool ok = (!id || fastInt(*id, g.ID)) && (!botId || fastInt(*botId, g.BotID)) &&
                      (!location || fastText(*location, g.Location)) && (!name || fastText(*name, g.Name)) &&
                      (!map || fastText(*map, g.Map)) && (!host || fastText(*host, g.Host)) &&
                      (!taken || fastInt(*taken, g.SlotsTaken)) && (!total || fastInt(*total, g.SlotsTotal)) &&
                      (!uptime || fastText(*uptime, g.Uptime));
      if (!ok) return std::nullopt;
    }
    std::string key = g.Name;
    games.insert_or_assign(std::move(key), std::move(g));
  }
  return games;
}

// True when none of the eight bytes at p needs escaping or a UTF-8 check:
// no byte at or above 0x80, none below 0x20, no quote, no backslash.
bool plainBlock(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Below 0x20 is exact here, as every byte with its high bit set is already out.
  const std::uint64_t bad = (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | hasZero(x ^ (kOnes * '"')) |
                            hasZero(x ^ (kOnes * '\\'));
  return bad == 0;
}

// A JSON string as the reply's JSON library writes it: UTF-8 kept, the
// quote, the backslash and control characters escaped.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Plain characters go out a run at a time, found eight at a time.
    std::size_t plain = i;
    while (plain + 8 <= s.size() && plainBlock(s.data() + plain)) plain += 8;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        // Invalid UTF-8 is rare; the library's own replacement rules apply.
        out.resize(start);
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, sizeof esc);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendWebGame(std::string& out, const WebGame& g);
void appendAppGame(std::string& out, const AppGame& g);

void appendValue(std::string& out, std::int32_t v) { appendInt(out, v); }
void appendValue(std::string& out, std::uint32_t v) { appendInt(out, v); }
void appendValue(std::string& out, const std::string& v) { appendString(out, v); }
void appendValue(std::string& out, const std::optional<AppGame>& v) {
  if (v) {
    appendAppGame(out, *v);
  } else {
    out += "null";
  }
}
void appendValue(std::string& out, const WebGameSlice& s) {
  out.push_back('[');
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (i) out.push_back(',');
    appendWebGame(out, s.rows[i]);
  }
  out.push_back(']');
}

// Writes one JSON object, its members in the order they are given, and
// closes it with close().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}

  template <class V>
  ObjectWriter& member(std::string_view key, const V& value) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    appendValue(out_, value);
    return *this;
  }

  void close() {
    if (first_) out_.push_back('{');
    out_.push_back('}');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendAppGame(std::string& out, const AppGame& g) {
  ObjectWriter(out)
      .member("id", g.ID)
      .member("bot_id", g.BotID)
      .member("location", g.Location)
      .member("name", g.Name)
      .member("map", g.Map)
      .member("host", g.Host)
      .member("slots_taken", g.SlotsTaken)
      .member("slots_total", g.SlotsTotal)
      .member("uptime", g.Uptime)
      .close();
}

void appendWebGame(std::string& out, const WebGame& g) {
  ObjectWriter(out)
      .member("uid", g.UID)
      .member("gamename", g.Gamename)
      .member("ip", g.IP)
      .member("app_game", g.AppGame)
      .member("slots_taken", g.SlotsTaken)
      .member("slots_total", g.SlotsTotal)
      .member("map", g.Map)
      .member("location", g.Location)
      .close();
}

void appendOrder(std::string& out, const WebGame& g) {
  if (!g.AppGame) {
    out += "z-";
    out += g.Location;
    out += '-';
  } else if (g.AppGame->BotID < kFirstPublicBotID) {
    out += "y-";
  } else {
    out += "a-";
    appendInt(out, g.AppGame->BotID);
    out += '-';
  }
  out += g.Gamename;
}

Json sliceJSON(const WebGameSlice& s) {
  Json arr = Json::array();
  for (const auto& g : s.rows) arr.push_back(ToJSON(g));
  return arr;
}

}  // namespace

std::string WebGame::Order() const {
  std::string key;
  appendOrder(key, *this);
  return key;
}

bool WebGameSlice::Less(std::size_t i, std::size_t j) const { return lessRows(rows[i], rows[j]); }

void WebGameSlice::Swap(std::size_t i, std::size_t j) { std::swap(rows[i], rows[j]); }

void WebGameSlice::Sort() {
  // Each key made once, not once per comparison, all of them in one buffer.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
  spans.reserve(rows.size());
  std::string text;
  for (const WebGame& g : rows) {
    const std::size_t at = text.size();
    appendOrder(text, g);
    spans.emplace_back(at, text.size() - at);
  }
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys.emplace_back(std::string_view(text).substr(spans[i].first, spans[i].second), i);
  }
  // string_view compares as unsigned bytes too, a prefix first.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WebGame> sorted;
  sorted.reserve(rows.size());
  for (const auto& key : keys) sorted.push_back(std::move(rows[key.second]));
  rows = std::move(sorted);
}

WebGamelist NewWebGamelist() { return {}; }

std::optional<AppGameMap> parseAppGamesStrict(const std::string& body) {
  // A bad byte spoils only the string it is in: it reads as U+FFFD.
  std::string storage;
  nlohmann::json doc = nlohmann::json::parse(validUtf8(body, storage), nullptr, /*allow_exceptions=*/false);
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

std::optional<AppGameMap> parseAppGames(const std::string& body) {
  if (auto games = parseAppGamesFast(body)) return games;
  if (!isValidUtf8(body)) {
    if (auto games = parseAppGamesFast(replaceInvalidUtf8(body))) return games;
  }
  return parseAppGamesStrict(body);
}

std::optional<AppGameMap> getAppGames(const std::string& gameListBaseURL) {
  // Shared by every "/games" request: a 304 gives the body the last 200
  // brought. Never destroyed, as requests may still run while the process
  // ends.
  static auto* kept = new web::KeptList();
  const std::string url = gameListBaseURL + "/allgames";
  auto r = kept->Get(url, web::kQuickLimits);
  if (!r.ok()) {
    web::NoteServiceFailure(url, web::FailureOf(r), r.error());
    return std::nullopt;
  }
  auto games = parseAppGames(**r);
  if (games) web::NoteServiceOk(url);
  else web::NoteServiceFailure(url, web::Failure::NotService, "the app game list is not a list of games");
  return games;
}

WebGamelist buildWebGamelist(const std::vector<std::shared_ptr<const GameInfo>>& games,
                             const std::optional<AppGameMap>& appGames) {
  WebGamelist list = NewWebGamelist();
  // Each game's tab first, so that every list is allocated once.
  struct Placed {
    const GameInfo* info;
    const AppGame* app;
    std::string ip, label;
    WebGameSlice* tab;
  };
  std::vector<Placed> placed;
  placed.reserve(games.size());
  for (const auto& info : games) {
    Placed p{info.get(), nullptr, info->RemoteAddr.String(), {}, nullptr};
    if (appGames) {
      auto it = appGames->find(info->Gamename);
      if (it != appGames->end()) p.app = &it->second;
    }
    if (p.app) {
      p.tab = p.app->BotID < kFirstPublicBotID ? &list.Autohost : &list.Public;
    } else {
      p.label = GetThirdPartyBot(p.ip);
      if (p.label.empty()) continue;  // still advertised, just not shown
      p.tab = p.label.find("MMH") != std::string::npos ? &list.Public : &list.Others;
    }
    placed.push_back(std::move(p));
  }
  for (WebGameSlice* tab : {&list.Public, &list.Autohost, &list.Others}) {
    tab->rows.reserve(static_cast<std::size_t>(
        std::count_if(placed.begin(), placed.end(), [tab](const Placed& p) { return p.tab == tab; })));
  }
  for (Placed& p : placed) {
    WebGame& row = p.tab->rows.emplace_back();
    row.UID = p.info->UID;
    row.Gamename = p.info->Gamename;
    row.IP = std::move(p.ip);
    row.SlotsTaken = p.info->SlotsTaken;
    row.SlotsTotal = p.info->SlotsTotal;
    row.Map = p.info->Map;
    if (p.app) row.AppGame = *p.app;
    row.Location = std::move(p.label);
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

std::string WriteJSON(const WebGamelist& l) {
  // About 300 bytes a row; one allocation for most replies.
  constexpr std::size_t kRowBytes = 320;
  std::string out;
  out.reserve(64 + kRowBytes * (l.Public.Len() + l.Autohost.Len() + l.Others.Len()));
  ObjectWriter(out)
      .member("publicGames", l.Public)
      .member("autohostGames", l.Autohost)
      .member("otherGames", l.Others)
      .close();
  return out;
}

Json ToJSON(const WebGamelist& l) {
  return Json{{"publicGames", sliceJSON(l.Public)},
              {"autohostGames", sliceJSON(l.Autohost)},
              {"otherGames", sliceJSON(l.Others)}};
}

}  // namespace orvalis
