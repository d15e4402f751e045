#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/bot_tables.h"
#include "lists/web_games.h"
#include "support/http_server.h"

namespace orvalis {
namespace {

using testing::LocalHttpServer;

constexpr const char* kEuroBot = "198.51.100.77";   // labelled "MMH-Euro" by the test
constexpr const char* kOtherBot = "203.0.113.50";   // labelled without "MMH"
constexpr const char* kOtherBot2 = "203.0.113.51";
constexpr const char* kPlainHost = "203.0.113.99";  // no label

// Slots and map follow from the uid, so expected rows can be worked out by hand: uid 7 gives 2
// slots taken and the map "Maps\m7.w3x". The address must be valid IPv4 text, as the parse result
// is used unchecked.
std::shared_ptr<const GameInfo> game(std::uint32_t uid, std::string name, const char* ip) {
  auto g = std::make_shared<GameInfo>();
  g->UID = uid;
  g->Gamename = std::move(name);
  g->RemoteAddr = *net::IPv4::Parse(ip);
  g->RemotePort = 6200;
  g->SlotsTaken = static_cast<std::int32_t>(uid % 5);
  g->SlotsTotal = 10;
  g->Map = "Maps\\m" + std::to_string(uid) + ".w3x";
  return g;
}

// The location is set from the bot id so that a record's own location can be told from an address
// label. Fields not set here keep their defaults.
AppGame app(std::int32_t id, std::int32_t bot, std::string name) {
  AppGame a;
  a.ID = id;
  a.BotID = bot;
  a.Name = std::move(name);
  a.Location = "loc" + std::to_string(bot);
  return a;
}

std::vector<std::string> names(const WebGameSlice& s) {
  std::vector<std::string> out;
  for (const auto& r : s.rows) out.push_back(r.Gamename);
  return out;
}

// Labels are set without any object to hold them, so they would leak from one test into the next.
// The table is cleared before use, in case an earlier test left something, and again afterwards.
class WebGamelistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetThirdPartyBotsForTest();
    SetThirdPartyBotForTest(kEuroBot, "MMH-Euro");
    SetThirdPartyBotForTest(kOtherBot, "Nordic Bots");
    SetThirdPartyBotForTest(kOtherBot2, "Alpha mmh");  // lower case does not count
  }
  void TearDown() override { ResetThirdPartyBotsForTest(); }
};

TEST_F(WebGamelistTest, PlacesAndOrdersRows) {
  // A record decides first: bot ids from 100 up go to the public list, lower ones to the autohost
  // list. Without a record, a label containing "MMH" in capitals makes the game public, another
  // label puts it with the others, and a game with no label is dropped. Ids 99 and 100 sit on
  // either side of the limit.
  const std::vector<std::shared_ptr<const GameInfo>> host = {
      game(1, "zeta dota", kPlainHost),    // bot 200
      game(2, "third euro", kEuroBot),     // no record, MMH label
      game(3, "w other", kOtherBot),       // no record, other label
      game(4, "alpha dota", kPlainHost),   // bot 1000
      game(5, "auto b", kPlainHost),       // bot 99
      game(6, "a other", kOtherBot2),      // no record, other label
      game(7, "lost", kPlainHost),         // no record, no label: in no list
      game(8, "auto a", kPlainHost),       // bot 0
      game(9, "beta dota", kPlainHost),    // bot 200
      game(10, "edge", kPlainHost),        // bot 100
      game(11, "has record", kEuroBot),    // record wins over the label
  };
  AppGameMap apps;
  // The last record has no game on the host, and its absence from the expected lists shows that
  // records alone add no rows.
  for (const auto& a : {app(11, 200, "zeta dota"), app(12, 1000, "alpha dota"), app(13, 99, "auto b"),
                        app(14, 0, "auto a"), app(15, 200, "beta dota"), app(16, 100, "edge"),
                        app(17, 5, "has record"), app(18, 300, "not advertised")}) {
    apps[a.Name] = a;
  }

  const WebGamelist l = buildWebGamelist(host, apps);
  // Keys compare as text: "a-100-" < "a-1000-" < "a-200-"; third party rows last.
  EXPECT_EQ(names(l.Public),
            (std::vector<std::string>{"edge", "alpha dota", "beta dota", "zeta dota", "third euro"}));
  // The bot id plays no part in this order: ids 0, 99 and 5 come out by name. The last game has a
  // labelled address, yet its record with bot id 5 puts it here.
  EXPECT_EQ(names(l.Autohost), (std::vector<std::string>{"auto a", "auto b", "has record"}));
  // Host order, not sorted.
  EXPECT_EQ(names(l.Others), (std::vector<std::string>{"w other", "a other"}));

  // This row has no record, so its key starts with "z-" and it comes after the rows whose keys
  // start with "a-".
  const WebGame& euro = l.Public.rows.back();
  EXPECT_FALSE(euro.AppGame.has_value());
  EXPECT_EQ(euro.Location, "MMH-Euro");
  EXPECT_EQ(euro.IP, kEuroBot);
  EXPECT_EQ(l.Others.rows[0].Location, "Nordic Bots");
  EXPECT_EQ(l.Others.rows[1].Location, "Alpha mmh");
  const WebGame& withRecord = l.Autohost.rows.back();
  ASSERT_TRUE(withRecord.AppGame.has_value());
  EXPECT_EQ(withRecord.AppGame->ID, 17);
  // The label is copied to the row only when there is no record. Here the address is labelled but
  // the field stays empty, and the record keeps its own "loc5".
  EXPECT_EQ(withRecord.Location, "");
}

TEST_F(WebGamelistTest, FailedGameListSendsEveryGameThroughTheLabels) {
  const std::vector<std::shared_ptr<const GameInfo>> host = {
      game(1, "dota", kPlainHost), game(2, "euro b", kEuroBot), game(3, "euro a", kEuroBot),
      game(4, "other", kOtherBot)};
  // A missing map stands for a failed fetch and an empty one for a service without games. Both
  // must give the same lists, and in both "dota" disappears because its address has no label.
  for (const auto& apps : {std::optional<AppGameMap>(), std::optional<AppGameMap>(AppGameMap{})}) {
    const WebGamelist l = buildWebGamelist(host, apps);
    // Both games share a label, so their keys differ only in the name and the host order is
    // reversed.
    EXPECT_EQ(names(l.Public), (std::vector<std::string>{"euro a", "euro b"}));
    EXPECT_TRUE(l.Autohost.rows.empty());
    EXPECT_EQ(names(l.Others), (std::vector<std::string>{"other"}));
    for (const auto* s : {&l.Public, &l.Others}) {
      for (const auto& r : s->rows) EXPECT_FALSE(r.AppGame.has_value()) << r.Gamename;
    }
  }
}

TEST(WebGameOrder, KeysAndByteComparison) {
  // The four rows have the same name, so the keys differ only by kind: "z-" with the label for a
  // row without a record, "y-" with the name alone for bot ids below 100, and "a-" with the id for
  // the rest.
  WebGame third;
  third.Gamename = "g";
  third.Location = "MMH-USA";
  WebGame autohost;
  autohost.Gamename = "g";
  autohost.AppGame = app(1, 99, "g");
  WebGame bot;
  bot.Gamename = "g";
  bot.AppGame = app(1, -3, "g");  // negative ids are below 100 too
  WebGame pub;
  pub.Gamename = "g";
  pub.AppGame = app(1, 1000, "g");
  EXPECT_EQ(third.Order(), "z-MMH-USA-g");
  EXPECT_EQ(autohost.Order(), "y-g");
  EXPECT_EQ(bot.Order(), "y-g");
  EXPECT_EQ(pub.Order(), "a-1000-g");

  // Bytes compare unsigned, and a prefix sorts first.
  WebGameSlice s;
  // The rows share bot id 5, so the names alone decide. As a signed char, 0xc3 would be negative
  // and would put the accented name first instead of last.
  for (const char* n : {"\xc3\xa9t\xc3\xa9", "zz", "z", "Z"}) {
    WebGame r;
    r.Gamename = n;
    r.AppGame = app(1, 5, n);
    s.rows.push_back(r);
  }
  // The indexes refer to the order of insertion: 2 is "z", 1 is "zz" and 0 is the accented name.
  EXPECT_TRUE(s.Less(2, 1));
  EXPECT_FALSE(s.Less(1, 2));
  EXPECT_TRUE(s.Less(1, 0));
  s.Swap(0, 3);
  EXPECT_EQ(s.rows[0].Gamename, "Z");
  s.Sort();
  EXPECT_EQ(names(s), (std::vector<std::string>{"Z", "z", "zz", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(s.Len(), 4u);

  // The whole key compares, not label and name apart: "z-MMH-b-aa" before
  // "z-MMH-zed", though "MMH" sorts before "MMH-b".
  WebGameSlice labels;
  // The rows go in opposite to the expected order, so a sort that did nothing would fail.
  for (const auto& [label, name] : {std::pair{"MMH", "zed"}, std::pair{"MMH-b", "aa"}}) {
    WebGame r;
    r.Gamename = name;
    r.Location = label;
    labels.rows.push_back(r);
  }
  labels.Sort();
  EXPECT_EQ(names(labels), (std::vector<std::string>{"aa", "zed"}));
}

TEST(ParseAppGames, ReadsRecordsKeyedByName) {
  // Four records make three entries because two share a name. The unknown "extra" field is
  // ignored, and the last record shows that absent numbers become 0 and a null text becomes empty.
  const auto m = parseAppGames(R"([
    {"id": 1, "bot_id": 200, "name": "dup", "map": "first"},
    {"id": 2, "bot_id": 7, "location": "Here", "name": "solo", "map": "m", "host": "h",
     "slots_taken": 3, "slots_total": 12, "uptime": "5m", "extra": [1, 2]},
    {"id": 3, "bot_id": 99, "name": "dup", "map": "second"},
    {"name": "bare", "map": null}
  ])");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  const AppGame& dup = m->at("dup");  // the later record stays
  EXPECT_EQ(dup.ID, 3);
  EXPECT_EQ(dup.BotID, 99);
  EXPECT_EQ(dup.Map, "second");
  const AppGame& solo = m->at("solo");
  EXPECT_EQ(ToJSON(solo).dump(),
            R"({"id":2,"bot_id":7,"location":"Here","name":"solo","map":"m","host":"h",)"
            R"("slots_taken":3,"slots_total":12,"uptime":"5m"})");
  const AppGame& bare = m->at("bare");
  EXPECT_EQ(bare.ID, 0);
  EXPECT_EQ(bare.BotID, 0);
  EXPECT_EQ(bare.Map, "");
}

TEST(ParseAppGames, AnyFaultGivesNoMap) {
  // One bad record rejects the whole reply: nothing is kept from the good ones. A bot id must be a
  // JSON integer within 32 signed bits, so 2147483648 fails by one, and text or a fraction fails
  // as well.
  const char* bad[] = {
      "",
      "<html>502 Bad Gateway</html>",
      R"({"games": []})",
      R"([{"name": "a", "bot_id": "200"}])",
      R"([{"name": 5}])",
      R"([{"name": "a", "bot_id": 1.5}])",
      R"([{"name": "a", "bot_id": 2147483648}])",
      R"(["a"])",
      R"([{"name": "a"})",
  };
  for (const char* body : bad) EXPECT_FALSE(parseAppGames(body).has_value()) << body;
  // A reply of null is a valid list without games, which callers can tell from a fault because the
  // optional holds an empty map.
  const auto none = parseAppGames("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Bodies where a fast JSON reader could part ways with the strict one: the
// answer must be the strict reader's for each.
TEST(ParseAppGames, AgreesWithTheStrictReaderOnOddBodies) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"([{"name": "a", "bot_id": "x", "bot_id": 5}])", true},  // the later key counts
      {R"([{"name": "a", "bot_id": 5, "bot_id": "x"}])", false},
      {R"([{"name": "a", "bot_id": -0}])", true},
      {R"([{"name": "a", "bot_id": -0.0}])", false},
      {R"([{"name": "a", "bot_id": 1e2}])", false},
      {R"([{"name": "a", "bot_id": -2147483648, "id": 2147483647}])", true},
      {R"([{"name": "a", "bot_id": -2147483649}])", false},
      {R"([{"name": "a", "id": 18446744073709551615}])", false},
      {R"([{"name": "a", "extra": 18446744073709551616}])", true},  // a float nobody reads
      {R"([{"name": "a", "extra": 1e999}])", false},
      {R"([{"name": "a\u00e9\ud83d\ude00"}])", true},
      {R"([{"name": "lone \ud800"}])", false},
      {R"([{"name": "lone \udc00"}])", false},
      {"[{\"name\": \"tab\tinside\"}]", false},
      {"\xef\xbb\xbf[{\"name\": \"bom\"}]", true},
      {"[{\"name\": \"bad \xc3\x28\"}]", true},  // read as U+FFFD, not a failed body
      {"[{\"name\": \"a\"}, {\"name\": \"b\", \"map\": \"\xff\"}]", true},
      {"[{\"name\": \"a\"}] \xff", false},  // outside a string it is no JSON at all
      {R"([{"name": "a"}] x)", false},
      {R"([{"name": "a"}] )", true},
      {R"([null, {"na\u006de": "escaped key"}])", true},
      {R"([{"name": "a", "extra": [[[[[[[[{"deep": [[[[null]]]]}]]]]]]]]}])", true},
      {R"(  null  )", true},
      {R"("text")", false},
      {R"([])", true},
  };
  for (const auto& c : cases) {
    const auto fast = parseAppGames(c.body);
    const auto strict = parseAppGamesStrict(c.body);
    EXPECT_EQ(fast.has_value(), c.ok) << c.body;
    ASSERT_EQ(fast.has_value(), strict.has_value()) << c.body;
    if (fast) {
      EXPECT_TRUE(*fast == *strict) << c.body;
    }
  }
  // One bad byte spoils one character, not the other rows.
  const auto bad = parseAppGames("[{\"name\": \"ok\", \"id\": 1}, {\"name\": \"bad \xc3\x28\", \"id\": 2}]");
  ASSERT_TRUE(bad.has_value());
  ASSERT_EQ(bad->size(), 2u);
  EXPECT_EQ(bad->at("ok").ID, 1);
  EXPECT_EQ(bad->at("bad \xEF\xBF\xBD(").ID, 2);
  const auto later = parseAppGames(R"([{"name": "a", "bot_id": "x", "bot_id": 5}])");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->at("a").BotID, 5);
  const auto escaped = parseAppGames(R"([{"na\u006de": "k"}])");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->count("k"), 1u);
}

TEST(GetAppGames, FetchesAfreshEveryCall) {
  LocalHttpServer srv;
  // The first answer carries status 500 with a good body, and the games must still be read: the
  // body decides, not the status.
  srv.Reply("/allgames", R"([{"id": 1, "bot_id": 200, "name": "one"}])", 500, "application/json");
  auto first = getAppGames(srv.URL());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->count("one"), 1u);
  srv.Reply("/allgames", R"([{"id": 2, "bot_id": 200, "name": "two"}])");
  auto second = getAppGames(srv.URL());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->count("two"), 1u);
  // The second fetch replaces the list. A cached or merged answer would still contain "one".
  EXPECT_EQ(second->count("one"), 0u);
  auto got = srv.RequestsTo("/allgames");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_FALSE(getAppGames(testing::UnreachableURL()).has_value());
}

// The page's "/games" reply, as the route writes it, is the same bytes after
// a 304 as after a 200 with the same body, whichever validators the service
// sends, and a changed body comes through.
TEST_F(WebGamelistTest, TheListsAfterA304AreThoseOfA200WithTheSameBody) {
  const std::vector<std::shared_ptr<const GameInfo>> host = {
      game(1, "zeta dota", kPlainHost), game(2, "third euro", kEuroBot), game(3, "auto b", kPlainHost)};
  const std::string before = R"([{"id":7,"bot_id":200,"name":"zeta dota","map":"Z"},{"id":8,"bot_id":99,"name":"auto b"}])";
  const std::string after = R"([{"id":7,"bot_id":200,"name":"zeta dota","map":"Z2"}])";
  const auto page = [&](const std::optional<AppGameMap>& apps) { return WriteJSON(buildWebGamelist(host, apps)); };

  const struct {
    const char* name;
    bool etags, dates;
  } cases[] = {{"ETag", true, false}, {"Last-Modified", false, true}, {"both", true, true}, {"none", false, false}};
  for (const auto& [name, etags, dates] : cases) {
    SCOPED_TRACE(name);
    LocalHttpServer srv;
    std::mutex mu;
    std::string body = before;
    int version = 1, notModified = 0;
    srv.Handle("/allgames", [&, etags = etags, dates = dates](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      const std::string tag = "W/\"" + std::to_string(version) + "\"";
      const std::string date = "Wed, 16 Dec 2026 19:00:0" + std::to_string(version) + " GMT";
      if (etags) res.set_header("ETag", tag);
      if (dates) res.set_header("Last-Modified", date);
      if ((etags && req.get_header_value("If-None-Match") == tag) ||
          (!etags && dates && req.get_header_value("If-Modified-Since") == date)) {
        ++notModified;
        res.status = 304;
        return;
      }
      res.set_content(body, "application/json");
    });

    const std::string first = page(getAppGames(srv.URL()));
    EXPECT_EQ(first, page(parseAppGames(before)));
    EXPECT_EQ(page(getAppGames(srv.URL())), first);
    {
      std::lock_guard lock(mu);
      body = after;
      ++version;
    }
    EXPECT_EQ(page(getAppGames(srv.URL())), page(parseAppGames(after)));
    EXPECT_EQ(page(getAppGames(srv.URL())), page(parseAppGames(after)));
    std::lock_guard lock(mu);
    EXPECT_EQ(notModified, etags || dates ? 2 : 0);
  }
}

TEST_F(WebGamelistTest, WritesJsonInFieldOrder) {
  // Empty lists are written as [], not null.
  EXPECT_EQ(ToJSON(NewWebGamelist()).dump(), R"({"publicGames":[],"autohostGames":[],"otherGames":[]})");

  AppGameMap apps;
  AppGame a = app(42, 150, "with record");
  a.Map = "DotA";
  a.Host = "bot150";
  a.SlotsTaken = 2;
  a.SlotsTotal = 10;
  a.Uptime = "1h";
  apps[a.Name] = a;
  // This uid is 4294967280, above the signed 32-bit range, so a signed conversion on the way would
  // print a negative number.
  auto g1 = game(0xFFFFFFF0u, "with record", kPlainHost);
  auto g2 = game(7, "labelled", kOtherBot);
  const WebGamelist l = buildWebGamelist({g1, g2}, apps);
  // The row and its record count slots separately: the host says 0 taken (4294967280 % 5) and the
  // record says 2, and both are written. The row without a record still has its "app_game" key,
  // with null as the value.
  EXPECT_EQ(ToJSON(l).dump(),
            R"({"publicGames":[{"uid":4294967280,"gamename":"with record","ip":"203.0.113.99",)"
            R"("app_game":{"id":42,"bot_id":150,"location":"loc150","name":"with record","map":"DotA",)"
            R"("host":"bot150","slots_taken":2,"slots_total":10,"uptime":"1h"},)"
            R"("slots_taken":0,"slots_total":10,"map":"Maps\\m4294967280.w3x","location":""}],)"
            R"("autohostGames":[],)"
            R"("otherGames":[{"uid":7,"gamename":"labelled","ip":"203.0.113.50","app_game":null,)"
            R"("slots_taken":2,"slots_total":10,"map":"Maps\\m7.w3x","location":"Nordic Bots"}]})");
}

// The reply written directly must be byte for byte what the JSON library
// writes for the same lists, whatever bytes the service's texts hold.
TEST_F(WebGamelistTest, WritesTheLibrarysBytesDirectly) {
  // The text with control characters is given its length, 27, because it holds a zero byte and
  // would otherwise end there. The later entries are malformed UTF-8 of several kinds, which both
  // writers must replace in the same way.
  std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("controls \x01\x08\x09\x0a\x0c\x0d\x1f\x7f end \0 nul", 27),
      "utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xee\x80\x80",
      "lone continuation \x80 here",
      "overlong \xc0\xaf and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80 half",
      "above U+10FFFF \xf4\x90\x80\x80",
      "cut at the end \xe2\x82",
      "bad then good \xe2\x28\xa1 \xc3\xa9",
      "\xff\xfe",
  };
  // Plain runs are taken eight bytes at a time: every byte value at every
  // place of such a block, and just past it.
  for (int b = 0; b < 256; ++b) {
    // Places 0 to 7 fill the first block, and 8 and 9 start the second. At 17 bytes the text spans
    // two blocks and leaves one byte over. Values from 0x80 up stand alone among the letters, so
    // each is invalid UTF-8.
    for (std::size_t at = 0; at < 10; ++at) {
      std::string t(17, 'a');
      t[at] = static_cast<char>(b);
      texts.push_back(t);
    }
  }
  WebGamelist l = NewWebGamelist();
  EXPECT_EQ(WriteJSON(l), R"({"publicGames":[],"autohostGames":[],"otherGames":[]})");
  std::uint32_t uid = 0xFFFFFFFFu;
  for (const std::string& t : texts) {
    // Rows are put into the lists directly, so neither sorting nor placement affects the
    // comparison.
    WebGame row;
    row.UID = uid--;
    row.Gamename = t;
    row.IP = "203.0.113.7";
    row.Map = t;
    row.SlotsTaken = -1;
    // The lowest 32-bit value has no positive counterpart, so a writer that negates first and
    // prints digits afterwards would go wrong on it.
    row.SlotsTotal = std::numeric_limits<std::int32_t>::min();
    row.Location = t;
    l.Others.rows.push_back(row);
    AppGame a = app(std::numeric_limits<std::int32_t>::max(), -7, t);
    a.Map = a.Host = a.Uptime = a.Location = t;
    row.AppGame = a;
    // The same row is used again with a record, so its label is cleared to match the rows that the
    // list builder makes.
    row.Location.clear();
    l.Public.rows.push_back(row);
    l.Autohost.rows.push_back(row);
  }
  // With its default handler the library throws on invalid UTF-8, so replacement has to be asked
  // for. The other arguments ask for compact output and leave valid UTF-8 unescaped.
  const std::string library = ToJSON(l).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  EXPECT_EQ(WriteJSON(l), library);
}

}  // namespace
}  // namespace orvalis
