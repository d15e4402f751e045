// The stand-in service, started in-process on a free loopback port.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "server.h"
#include "support/succeeded.h"
#include "util/text.h"
#include "world.h"

namespace orvalis::standin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts a new service from the test world on a free port for each test, so accounts, games and
// faults changed by one test don't reach the next. The helpers report a failed request as a test
// failure and return an empty value, so the test can go on. The client is declared last and is
// therefore destroyed before the server.
class StandinTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use the server and
  // the client without checking them.
  void SetUp() override {
    server_ = std::make_unique<Server>(LoadWorldFile(ORVALIS_STANDIN_WORLDS_DIR "/test.json"));
    ASSERT_TRUE(Succeeded(server_->Start(0)));
    ASSERT_GT(server_->port(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(5, 0);
  }

  std::string get(const std::string& path, int expectStatus = 200) {
    auto res = client_->Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, expectStatus) << path;
    return res->body;
  }

  // The status is not checked here, because these endpoints report a refusal in the error field of
  // the answer. A body that isn't JSON makes parse throw, which fails the test.
  json post(const std::string& path, const httplib::Params& form) {
    auto res = client_->Post(path, form);
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    return json::parse(res->body);
  }

  // A refusal has to be JSON too, since the body is parsed whatever status was expected.
  json postJson(const std::string& path, const json& body, int expectStatus = 200) {
    auto res = client_->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, expectStatus) << res->body;
    return json::parse(res->body);
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The user name is matched without regard to case, but the password is not: tESTER gets in with
// secret, while Tester is refused with Secret.
TEST_F(StandinTest, LoginAnswers) {
  struct Case {
    const char* username;
    const char* password;
    const char* name;  // empty: refused
  };
  constexpr Case kCases[] = {
      {"Tester", "secret", "Tester"},
      {"tESTER", "secret", "Tester"},  // the account's own spelling comes back
      {"Tester", "Secret", ""},
      {"nobody", "secret", ""},
      {"", "", ""},
  };
  for (const auto& [username, password, name] : kCases) {
    SCOPED_TRACE(username);
    auto res = client_->Post("/qlx-login", httplib::Params{{"password", password}, {"username", username}});
    ASSERT_TRUE(res);
    const json answer = json::parse(res->body);
    ASSERT_TRUE(answer.is_object());
    // A refusal has the same four fields as a success, so a client can read either one in the same
    // way and tell them apart by the error text.
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer["name"], name);
    if (*name) {
      EXPECT_EQ(answer["session_key"], 42);
      EXPECT_EQ(answer["war3version"], 26);
      EXPECT_EQ(answer["error"], "");
    } else {
      EXPECT_EQ(answer["session_key"], 0);
      EXPECT_NE(answer["error"], "");
    }
  }
}

// Names are unique without regard to case, so TESTER collides with the world's Tester. An empty
// password and a name with a space are refused, and the new account can log in at once with a
// positive session key.
TEST_F(StandinTest, SignupThenLoginAndValidate) {
  EXPECT_EQ(post("/qlx-signup", {{"password", "pw"}, {"username", "Newbie"}})["error"], "");
  for (const char* taken : {"Newbie", "TESTER"}) {
    EXPECT_NE(post("/qlx-signup", {{"password", "pw"}, {"username", taken}})["error"], "") << taken;
  }
  EXPECT_NE(post("/qlx-signup", {{"password", ""}, {"username", "Other"}})["error"], "");
  EXPECT_NE(post("/qlx-signup", {{"password", "pw"}, {"username", "a b"}})["error"], "");

  const json login = post("/qlx-login", {{"password", "pw"}, {"username", "newbie"}});
  EXPECT_EQ(login["name"], "Newbie");
  EXPECT_GT(login["session_key"].get<std::int64_t>(), 0);
  EXPECT_EQ(login["war3version"], 26);

  // Validation: wrong session, wrong key, then the key once.
  EXPECT_NE(post("/qlx-validate", {{"key", "K1"}, {"sessionkey", "41"}, {"username", "Tester"}})["error"], "");
  EXPECT_NE(post("/qlx-validate", {{"key", "K2"}, {"sessionkey", "42"}, {"username", "Tester"}})["error"], "");
  // The failed try with session 41 did not use up K1, since it is accepted here. This call does
  // use it up, so the same request fails on the next line.
  EXPECT_EQ(post("/qlx-validate", {{"key", "K1"}, {"sessionkey", "42"}, {"username", "tester"}})["error"], "");
  EXPECT_NE(post("/qlx-validate", {{"key", "K1"}, {"sessionkey", "42"}, {"username", "Tester"}})["error"], "");
}

TEST(StatString, EncodingHasNoZeroAndDecodesBack) {
  // The fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 40; ++len) {
    for (int round = 0; round < 20; ++round) {
      Bytes raw(len);
      for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
      // The first two rounds replace the random bytes with the extremes. All zeros would break the
      // record if they came through unencoded, since a zero ends the string there; 0xFF is the top
      // of the byte range.
      if (round == 0) std::fill(raw.begin(), raw.end(), 0);
      if (round == 1) std::fill(raw.begin(), raw.end(), 0xFF);
      const Bytes encoded = EncodeStatString(raw);
      EXPECT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0) << len;
      EXPECT_EQ(decodeStatString(encoded), raw) << len;
    }
  }
}

// The decoded stat string of a game with known map fields, for a version
// with and one without the map's SHA-1.
TEST(StatString, CompleteForEachVersion) {
  // Each field gets bytes of its own, so a swapped order or width shows in the result. Width
  // 0x0506, for example, must appear as 06 05.
  Game game;
  game.mapPath = "M\\a.w3x";
  game.hostName = "Bo";
  game.mapFlags = 0x01020304;
  game.mapWidth = 0x0506;
  game.mapHeight = 0x0708;
  game.mapChecksum = 0x090A0B0C;
  for (std::size_t i = 0; i < game.mapSha1.size(); ++i) game.mapSha1[i] = static_cast<std::uint8_t>(0xE0 + i);
  // The fixed part takes 13 bytes: four for the flags, a zero, two each for width and height, and
  // four for the checksum. The map path and the host name follow, each with its terminator, and
  // then one more zero.
  const Bytes head = {0x04, 0x03, 0x02, 0x01, 0x00, 0x06, 0x05, 0x08, 0x07, 0x0C, 0x0B, 0x0A, 0x09,
                      'M', '\\', 'a', '.', 'w', '3', 'x', 0, 'B', 'o', 0, 0};
  Bytes withSha1 = head;
  withSha1.insert(withSha1.end(), game.mapSha1.begin(), game.mapSha1.end());
  struct Case {
    std::int32_t version;
    Bytes want;
  };
  // 22 and 23 stand on either side of the change: from 23 on, the 20 bytes of the SHA-1 follow the
  // head.
  const Case kCases[] = {{22, head}, {23, withSha1}, {26, withSha1}, {10032, withSha1}};
  for (const auto& [version, want] : kCases) {
    EXPECT_EQ(BuildStatString(game, version), want) << version;
    // The record carries it encoded, behind the name and its one byte.
    const Bytes record = BuildGameRecord(game, version);
    ByteCursor c(record);
    // The first 24 bytes are the four-byte packet header and five four-byte fields; the game's
    // name comes next.
    c.skip(24);
    (void)c.cstring();
    c.skip(1);
    EXPECT_EQ(decodeStatString(c.cstring()), want) << version;
  }
}

TEST(StandinWorlds, MapFieldsAreReadOrDerived) {
  const World given = ParseWorld(json::parse(R"({"games": [{"name": "g", "map": "Maps\\x.w3x",
      "map_width": 64, "map_height": 96, "map_checksum": 7, "map_size": 9, "map_crc32": 11,
      "map_sha1": "000102030405060708090a0b0c0d0e0f10111213"}]})"));
  const Game& g = given.games.at(0);
  EXPECT_EQ(g.mapWidth, 64);
  EXPECT_EQ(g.mapHeight, 96);
  EXPECT_EQ(g.mapChecksum, 7u);
  EXPECT_EQ(g.mapSize, 9u);
  EXPECT_EQ(g.mapCrc32, 11u);
  // The hex text in the world counts up from 00 to 13, so each byte must equal its own index. A
  // reversed or shifted SHA-1 would fail here.
  for (std::size_t i = 0; i < g.mapSha1.size(); ++i) EXPECT_EQ(g.mapSha1[i], i) << i;

  // Without them: stable values of the map path, different for another map.
  auto derived = [](const char* map) {
    // The innermost braces make the game object, the next pair an array with that one game, and
    // the outer pairs the world with its games key.
    return ParseWorld(json{{"games", {{{"name", "g"}, {"map", map}}}}}).games.at(0);
  };
  const Game a1 = derived("Maps\\a.w3x"), a2 = derived("Maps\\a.w3x"), b = derived("Maps\\b.w3x");
  EXPECT_EQ(a1.mapSha1, a2.mapSha1);
  EXPECT_EQ(a1.mapChecksum, a2.mapChecksum);
  EXPECT_NE(a1.mapSha1, b.mapSha1);
  EXPECT_NE(a1.mapChecksum, b.mapChecksum);
  EXPECT_NE(a1.mapSha1, (std::array<std::uint8_t, 20>{}));
  EXPECT_GT(a1.mapSize, 0u);

  // The four texts have 2, 39, 40 and 42 characters. The one with the right length ends in zz, so
  // both the length and the digits have to be checked.
  for (const char* sha1 : {"00", "000102030405060708090a0b0c0d0e0f1011121", "000102030405060708090a0b0c0d0e0f101112zz",
                           "000102030405060708090a0b0c0d0e0f1011121314"}) {
    EXPECT_THROW((void)ParseWorld(json{{"games", {{{"name", "g"}, {"map_sha1", sha1}}}}}), WorldError) << sha1;
  }
}

// Reads a record field by field as the client does, checking the declared
// values of the test world's games.
void checkRecord(const Bytes& record, const std::string& name, const std::string& mapPath,
                 const std::string& hostName, std::array<std::uint8_t, 4> address, std::uint32_t hostCounter,
                 std::uint32_t slotsTotal, std::uint32_t slotsOpen, std::uint16_t port) {
  SCOPED_TRACE(name);
  ByteCursor c(record);
  // A fatal check in this helper leaves only the helper; the calling test goes on with its next
  // statement. It stands before the direct reads of the header bytes, which need at least four of
  // them.
  ASSERT_GE(record.size(), 4u);
  EXPECT_EQ(record[0], 0xF7);
  EXPECT_EQ(record[1], 0x30);
  EXPECT_EQ(readUint16LE(record.data() + 2), record.size());
  c.skip(4);
  const ByteView addr = c.take(4);
  EXPECT_TRUE(std::equal(addr.begin(), addr.end(), address.begin()));
  EXPECT_EQ(toString(c.take(4)), "PX3W");
  EXPECT_EQ(c.u32(), 26u);
  EXPECT_EQ(c.u32(), hostCounter);
  // Skipped parts, here and further down, have a fixed width but no declared value to compare
  // with. A wrong width would shift every later field and show in the checks after it.
  c.skip(4);
  EXPECT_EQ(toString(c.cstring()), name);
  EXPECT_EQ(c.u8(), 0);
  const Bytes stat = decodeStatString(c.cstring());
  // There must be something behind the 13 fixed bytes, or the skip below would have no path to
  // lead to.
  ASSERT_GT(stat.size(), 13u);
  ByteCursor s(stat);
  s.skip(13);
  EXPECT_EQ(toString(s.cstring()), mapPath);
  EXPECT_EQ(toString(s.cstring()), hostName);
  EXPECT_EQ(s.u8(), 0);
  EXPECT_EQ(s.remaining(), 20u) << "version 26 carries the map's SHA-1";
  EXPECT_EQ(c.u32(), slotsTotal);
  c.skip(8);
  EXPECT_EQ(c.u32(), slotsOpen);
  c.skip(4);
  EXPECT_EQ(c.u16(), port);
  // Nothing may follow the port: the fields read here must account for the whole record.
  EXPECT_EQ(c.remaining(), 0u);
}

// Each list holds its own one game and has its own format. The website sends a line of upper-case
// hex ended by a newline, the other list a JSON array of lower-case hex strings.
TEST_F(StandinTest, ListsCarryRecordsOfTheDeclaredGames) {
  const std::string website = get("/velbrook/list.php");
  ASSERT_FALSE(website.empty());
  ASSERT_EQ(website.back(), '\n');
  // The final newline is cut off first, so one found after that would mean a second record.
  const std::string line = website.substr(0, website.size() - 1);
  EXPECT_EQ(line.find('\n'), std::string::npos) << "only the website game is on this list";
  EXPECT_EQ(line.find_first_of("abcdef"), std::string::npos) << "upper-case hex";
  checkRecord(decodeHex(line), "Web Game", "Maps\\Download\\Arena.w3x", "Bot", {127, 0, 0, 1}, 9, 10, 4, 6200);

  const json hive = json::parse(get("/games"));
  ASSERT_TRUE(hive.is_array());
  ASSERT_EQ(hive.size(), 1u);
  const std::string hex = hive[0];
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos) << "lower-case hex";
  // Defaults: host counter from the game's place, host name "standin".
  checkRecord(decodeHex(hex), "Hive Game", "Maps\\Small.w3m", "standin", {127, 0, 0, 2}, 2, 2, 1, 6201);
}

TEST_F(StandinTest, WebsiteAndGameListAnswers) {
  const json all = json::parse(get("/allgames"));
  ASSERT_EQ(all.size(), 1u) << "only games with a game-list record";
  // The taken slots are derived from the record's numbers: 10 in total less 4 open gives 6.
  EXPECT_EQ(all[0], json::parse(R"({"id":77,"bot_id":150,"location":"Test Lab","name":"Web Game",
      "map":"Arena","host":"Bot","slots_taken":6,"slots_total":10,"uptime":"1m"})"));

  // The bot lines go out as they stand in the world, including one that is no row, and the message
  // keeps its outer white space. Sorting that out is left to whoever reads them.
  EXPECT_EQ(get("/velbrook/orvalis_thirdpartymap.php"), "127.0.0.2 MMH-Test\nnot a row\n127.0.0.3 Others\n");
  EXPECT_EQ(get("/velbrook/orvalis_version.php"), "2018101503");
  EXPECT_EQ(get("/velbrook/orvalis_motd.php"), "  Welcome\r\n");

  const std::string slots = get("/forum/slots_fast.php?id=77&time=1700000000");
  for (const char* part : {"<h4>Web Game</h4>", "<table", "</table>", "<a href=", "<em>open</em>"}) {
    EXPECT_NE(slots.find(part), std::string::npos) << part;
  }
  get("/forum/slots_fast.php?id=78&time=1", 404);
}

// The new game is on the hive list and has a game-list record, so it appears in two lists and
// leaves the website list empty. Its name contains angle brackets, which must be escaped on the
// slots page.
TEST_F(StandinTest, ControlApi) {
  // Replacing the games moves them between lists at once.
  const json world = {{"games",
                       {{{"name", "Fresh <One>"}, {"list", "hive"}, {"app_game", {{"id", 5}, {"bot_id", 3}}}}}}};
  EXPECT_EQ(postJson("/standin/world", world)["games"], 1);
  EXPECT_EQ(get("/velbrook/list.php"), "");
  EXPECT_EQ(json::parse(get("/games")).size(), 1u);
  EXPECT_EQ(json::parse(get("/allgames"))[0]["bot_id"], 3);
  EXPECT_NE(get("/forum/slots_fast.php?id=5&time=1").find("Fresh &lt;One&gt;"), std::string::npos);
  EXPECT_EQ(get("/velbrook/orvalis_motd.php"), "  Welcome\r\n") << "parts not sent stay";

  // The bad worlds have an empty name, an IPv6 host address, an unknown list and broken JSON. Each
  // must be refused with 400 and leave the current games in place.
  for (const char* bad : {R"({"games": [{"name": ""}]})", R"({"games": [{"name": "x", "host_address": "::1"}]})",
                          R"({"games": [{"name": "x", "list": "elsewhere"}]})", "[1"}) {
    auto res = client_->Post("/standin/world", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
  EXPECT_EQ(json::parse(get("/games")).size(), 1u) << "a bad world changes nothing";

  // The form values are recorded as the strings that were sent, so the negative session key comes
  // back as "-5" and not as a number.
  ASSERT_TRUE(client_->Post("/spoofcheck", httplib::Params{{"gamename", "Fresh <One>"}, {"sessionkey", "-5"},
                                                          {"username", "Tester"}}));
  EXPECT_EQ(json::parse(get("/standin/spoofchecks")),
            json::parse(R"([{"gamename":"Fresh <One>","sessionkey":"-5","username":"Tester"}])"));
  ASSERT_TRUE(client_->Delete("/standin/spoofchecks"));
  EXPECT_EQ(get("/standin/spoofchecks"), "[]");
}

// The switch: each list sends the validators asked for, answers 304 while
// they hold, and new ones once its body changes.
TEST_F(StandinTest, ListsSendTheValidatorsAskedForAndAnswer304WhileTheyHold) {
  const struct {
    const char* mode;
    bool tag, date;
  } modes[] = {{"none", false, false}, {"etag", true, false}, {"last-modified", false, true}, {"both", true, true}};
  int changes = 0;
  for (const auto& [mode, tag, date] : modes) {
    postJson("/standin/validators", {{"mode", mode}});
    for (const char* path : {"/games", "/velbrook/list.php", "/allgames"}) {
      SCOPED_TRACE(std::string(mode) + " " + path);
      auto first = client_->Get(path);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->has_header("ETag"), tag);
      EXPECT_EQ(first->has_header("Last-Modified"), date);
      httplib::Headers ask;
      if (tag) ask.emplace("If-None-Match", first->get_header_value("ETag"));
      if (date) ask.emplace("If-Modified-Since", first->get_header_value("Last-Modified"));
      auto again = client_->Get(path, ask);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, tag || date ? 304 : 200);
      EXPECT_EQ(again->body, tag || date ? "" : first->body);

      // Every list changes with the games.
      const std::string n = std::to_string(++changes);
      postJson("/standin/world", {{"games", {{{"name", "Hive " + n}, {"host_address", "127.0.0.1"}, {"list", "hive"},
                                              {"app_game", json::object()}},
                                             {{"name", "Website " + n}, {"host_address", "127.0.0.1"}}}}});
      auto changed = client_->Get(path, ask);
      ASSERT_TRUE(changed);
      EXPECT_EQ(changed->status, 200);
      EXPECT_NE(changed->body, first->body);
      if (tag) {
        EXPECT_NE(changed->get_header_value("ETag"), first->get_header_value("ETag"));
      }
      if (date) {
        EXPECT_NE(changed->get_header_value("Last-Modified"), first->get_header_value("Last-Modified"));
      }
    }
  }
  postJson("/standin/validators", {{"mode", "sometimes"}}, 400);
}

// A fault belongs to one path. With times it ends by itself after that many requests; without
// times it stays until it is cleared, which the two requests to /allgames show.
TEST_F(StandinTest, FaultsSpoilOneEndpoint) {
  postJson("/standin/fault", {{"path", "/games"}, {"mode", "close"}, {"times", 1}});
  EXPECT_FALSE(client_->Get("/games")) << "the connection is cut mid-body";
  EXPECT_TRUE(json::parse(get("/games")).is_array()) << "times=1 spoils one request";

  postJson("/standin/fault", {{"path", "/allgames"}, {"mode", "error_page"}});
  for (int i = 0; i < 2; ++i) EXPECT_NE(get("/allgames", 500).find("<html>"), std::string::npos);
  EXPECT_EQ(json::parse(get("/games")).size(), 1u) << "other paths unaffected";

  postJson("/standin/fault", {{"path", "/qlx-login"}, {"mode", "invalid_json"}});
  auto res = client_->Post("/qlx-login", httplib::Params{{"password", "secret"}, {"username", "Tester"}});
  ASSERT_TRUE(res);
  // accept only tests whether the text is JSON and doesn't throw, as parse would on this body.
  EXPECT_FALSE(json::accept(res->body));

  postJson("/standin/fault", {{"path", "/velbrook/list.php"}, {"mode", "body"}, {"body", "  F7301000\r\n"}});
  EXPECT_EQ(get("/velbrook/list.php"), "  F7301000\r\n");

  // Without a path, the mode none clears the faults of all paths, as the two requests after it
  // show.
  postJson("/standin/fault", {{"mode", "none"}});
  EXPECT_TRUE(json::parse(get("/allgames")).is_array());
  EXPECT_EQ(post("/qlx-login", {{"password", "secret"}, {"username", "Tester"}})["session_key"], 42);

  // The control paths can't be given a fault; otherwise a test could cut off the very request that
  // has to clear it. An unknown mode is refused too.
  postJson("/standin/fault", {{"path", "/standin/world"}, {"mode", "close"}}, 400);
  postJson("/standin/fault", {{"path", "/games"}, {"mode", "explode"}}, 400);
}

TEST_F(StandinTest, AStallHoldsUntilFaultsAreCleared) {
  // Set for one request, it still holds that request until the clear.
  postJson("/standin/fault", {{"path", "/allgames"}, {"mode", "stall"}, {"times", 1}});
  // done is read while the other thread runs, so it has to be atomic. status and body are plain,
  // because they are read only after the join.
  std::atomic<bool> done{false};
  int status = 0;
  std::string body;
  std::thread asking([&] {
    httplib::Client c("127.0.0.1", server_->port());
    // The client must be more patient than the test: with 20 seconds, it doesn't give up during
    // the wait of 1500ms, so an end before the clear could only come from the server.
    c.set_read_timeout(20, 0);
    if (auto r = c.Get("/allgames")) {
      status = r->status;
      body = r->body;
    }
    done = true;
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(done) << "the stalled request was answered";
  const auto cleared = std::chrono::steady_clock::now();
  postJson("/standin/fault", {{"mode", "none"}});
  asking.join();
  // The request must end soon after the clear. Without this limit, a client that ran into its own
  // timeout would be noticed only by the status.
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, 2s);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(json::accept(body) && json::parse(body).is_array()) << "answered as usual once released: " << body;
}

// The three modes keep a request busy in different ways: one sends nothing, one sends very slowly
// and one sends without end. Stop has to break off all of them.
TEST(StandinStop, EndsRequestsHeldByFaults) {
  Server server(World{});
  ASSERT_TRUE(Succeeded(server.Start(0)));
  httplib::Client control("127.0.0.1", server.port());
  for (const char* mode : {"stall", "drip", "huge"}) {
    auto r = control.Post("/standin/fault", json{{"path", std::string("/") + mode}, {"mode", mode}}.dump(),
                          "application/json");
    ASSERT_TRUE(r && r->status == 200) << mode;
  }
  std::vector<std::thread> askers;
  for (const char* mode : {"stall", "drip", "huge"}) {
    askers.emplace_back([&server, mode] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(30, 0);
      // The endless body is read and thrown away as it comes.
      (void)c.Get(std::string("/") + mode, [](const char*, std::size_t) { return true; });
    });
  }
  // Gives the requests time to reach the server, so that Stop really meets them in progress.
  std::this_thread::sleep_for(1s);
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "Stop waited for held requests";
  // The threads are joined after the time is taken. Their 30 second read timeout is far above the
  // 3 second limit, so Stop can't pass by waiting for the clients to give up.
  for (auto& t : askers) t.join();
}

// The constructor accepts file names that don't exist; the failure is reported by Start, with a
// text that names TLS.
TEST(StandinTls, RefusesToStartWithoutItsCertificate) {
  Server server(World{}, TlsFiles{"/nonexistent/server.pem", "/nonexistent/server.key"});
  const auto started = server.Start(0);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("TLS"), std::string::npos) << started.error();
}

TEST(StandinWorlds, DemoWorldFillsEveryTab) {
  const World w = LoadWorldFile(ORVALIS_STANDIN_WORLDS_DIR "/demo.json");
  ASSERT_FALSE(w.accounts.empty());
  EXPECT_EQ(w.accounts[0].username, "demo");
  EXPECT_EQ(w.accounts[0].password, "demo");
  auto label = [&](const std::string& address) {
    for (const std::string& line : w.thirdPartyBotLines) {
      if (line.rfind(address + " ", 0) == 0) return line.substr(address.size() + 1);
    }
    return std::string();
  };
  // Games with a game-list record are divided by bot id, with 99 still on the autohost side and
  // 100 on the public side. The rest are divided by whether their bot label contains MMH; a game
  // without a label is not counted at all.
  int publicTab = 0, autohostTab = 0, othersTab = 0, thirdPartyPublic = 0;
  for (const Game& g : w.games) {
    if (g.appGame) {
      (g.appGame->botId < 100 ? autohostTab : publicTab)++;
    } else if (const std::string l = label(g.hostAddressText); !l.empty()) {
      (l.find("MMH") != std::string::npos ? thirdPartyPublic : othersTab)++;
    }
  }
  EXPECT_GT(publicTab, 0);
  EXPECT_GT(autohostTab, 0);
  EXPECT_GT(thirdPartyPublic, 0);
  EXPECT_GT(othersTab, 0);
}

// A version whose game clients find LAN games through UDP advertisements,
// and games within what such a client shows.
TEST(StandinWorlds, DemoGamesAreListableByTheClassicClient) {
  const World w = LoadWorldFile(ORVALIS_STANDIN_WORLDS_DIR "/demo.json");
  EXPECT_EQ(w.war3Version, 26);
  for (const Account& a : w.accounts) EXPECT_EQ(a.war3Version, 26) << a.username;
  for (const Game& g : w.games) {
    SCOPED_TRACE(g.name);
    EXPECT_LE(g.name.size(), 31u);
    EXPECT_LE(g.hostName.size(), 15u);
    EXPECT_GE(g.slotsTotal, 2u);
    EXPECT_LE(g.slotsTotal, 12u);
    EXPECT_LT(g.slotsOpen, g.slotsTotal) << "the host's own player takes a slot";
    // The fixed 13 bytes, two strings with their terminators, one zero and the 20 bytes of the
    // SHA-1 make up the whole string. For a path of 7 characters and a host name of 2, that is 13
    // + 8 + 3 + 1 + 20 = 45.
    EXPECT_EQ(BuildStatString(g, w.war3Version).size(), 13 + g.mapPath.size() + 1 + g.hostName.size() + 1 + 1 + 20);
  }
}

}  // namespace
}  // namespace orvalis::standin
