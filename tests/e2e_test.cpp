// The whole road of one game: the stand-in service lists it, a login through
// the loopback server starts a Host and its poller, the game is advertised on
// UDP 6112, a game client joins it through the join listener, runs the lobby
// with the game host, and the game is played through the proxy, across one
// reconnect; over HTTP and, where the build trusts the test CA, over HTTPS.
// Both peers speak the game's own lobby and check what they get.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "peers/peers.h"
#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "server.h"
#include "support/eventually.h"
#include "support/succeeded.h"
#include "support/netns.h"
#include "support/ui_harness.h"
#include "world.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSessionKey = 0x1122334455667788;
constexpr std::uint32_t kHostCounter = 77;
constexpr std::int32_t kVersion = 26;
constexpr std::uint8_t kJoinerPid = 3;

// The service over plain HTTP and, where the build trusts the test CA, over
// HTTPS as the real one is.
class EndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(EndToEnd, ServiceGameIsAdvertisedJoinedAndPlayedAcrossAReconnect) {
  REQUIRE_PRIVATE_NETWORK();
  const bool tls = GetParam();
  testing::TempConfigDirs dirs;

  peers::FakeGameHost gameHost({.gps = true, .numEmptyActions = 0});
  ASSERT_TRUE(Succeeded(gameHost.Start()));

  standin::World world;
  world.war3Version = kVersion;
  world.accounts.push_back({"Player", "pw", kSessionKey, kVersion, {}, false});
  standin::Game game;
  game.name = "E2E Game";
  game.mapPath = "Maps\\Download\\E2E.w3x";
  game.hostName = "Bot";
  standin::DeriveMapFields(game);
  game.slotsTotal = 6;
  game.slotsOpen = 4;
  game.hostPort = gameHost.Port();
  game.hostCounter = kHostCounter;
  game.entryKey = 0;  // the join uses the game's own host counter: spoofcheck
  world.games.push_back(game);
  const standin::TlsFiles cert{ORVALIS_TEST_TLS_DIR "/server.pem", ORVALIS_TEST_TLS_DIR "/server.key"};
  auto service = tls ? std::make_unique<standin::Server>(world, cert) : std::make_unique<standin::Server>(world);
  ASSERT_TRUE(Succeeded(service->Start(0)));
  const std::string url = (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(service->port());

  peers::AdvertListener lan;
  ASSERT_TRUE(Succeeded(lan.Open()));

  testing::UiHarness ui(ServiceURLs{url, url, url});
  auto login = nlohmann::json::parse(ui.PostBody("/login", "username=player&password=pw"));
  ASSERT_EQ(login.value("error", "?"), "") << login.dump();

  const auto joinable = lan.WaitForJoinable(15s);
  ASSERT_TRUE(joinable) << "no advertisement with a join port";
  const Bytes& info = *joinable;
  const std::uint32_t uid = readUint32LE(&info[12]);
  const std::uint16_t joinPort = readUint16LE(&info[info.size() - 2]);
  // The advertisement carries the session's version and the record's whole
  // stat string, as the game client decodes it.
  EXPECT_EQ(readUint32LE(&info[8]), static_cast<std::uint32_t>(kVersion));
  {
    ByteCursor c(info);
    c.skip(20);
    EXPECT_EQ(toString(c.cstring()), "E2E Game");
    c.skip(1);
    EXPECT_EQ(decodeStatString(c.cstring()), standin::BuildStatString(game, kVersion));
    EXPECT_EQ(c.remaining(), 22u);
  }

  peers::FakeGameClient client({.answerLobby = true});
  ASSERT_TRUE(Succeeded(client.Connect(joinPort)));
  client.SendReqJoin("player", uid, 0);
  auto session = gameHost.WaitForJoin(10s);
  ASSERT_TRUE(session);
  // The rewritten join is still a whole REQJOIN: only the host counter and
  // the entry key changed (the name differs from the account's only in case).
  const auto reqJoin = peers::parseReqJoin(session->ReqJoin());
  ASSERT_TRUE(reqJoin) << "the game host cannot read the rewritten REQJOIN";
  peers::JoinRequest want = client.LastJoin();
  want.hostCounter = kHostCounter;
  want.entryKey = static_cast<std::uint32_t>(kSessionKey);
  EXPECT_EQ(*reqJoin, want);

  // The lobby: the client answers the map check through the proxy, and
  // disconnect protection is agreed on the SLOTINFOJOIN.
  peers::LobbySetup lobby;
  lobby.hostName = game.hostName;
  lobby.map = {game.mapPath, game.mapSize, game.mapCrc32, game.mapChecksum, game.mapSha1};
  lobby.war3Version = kVersion;
  lobby.slots = 6;
  lobby.computers = 1;
  lobby.joinerPid = kJoinerPid;
  ASSERT_EQ(peers::OpenLobby(*session, lobby), peers::LobbyResult::kSeated) << "no MAPSIZE reached the game host";
  ASSERT_TRUE(testing::Eventually([&] { return session->GpsActive(); }));
  const auto seat = client.Received().WaitForPacket(kGameHeader, game::kSlotInfoJoin);
  ASSERT_TRUE(seat);
  const auto slotInfoJoin = peers::parseSlotInfoJoin(*seat);
  ASSERT_TRUE(slotInfoJoin) << "the game client cannot read the SLOTINFOJOIN";
  EXPECT_EQ(slotInfoJoin->pid, kJoinerPid);
  EXPECT_EQ(slotInfoJoin->table, peers::lobbySlots(6, 1, kJoinerPid));
  const auto mapCheck = client.Received().WaitForPacket(kGameHeader, peers::lobby::kMapCheck);
  ASSERT_TRUE(mapCheck);
  EXPECT_EQ(peers::parseMapCheck(*mapCheck, kVersion), lobby.map);

  // The spoofcheck reaches the service about a second after SLOTINFOJOIN.
  httplib::Client serviceClient(url);
#ifdef ORVALIS_TEST_CA_FILE
  serviceClient.set_ca_cert_path(ORVALIS_TEST_CA_FILE);
#endif
  ASSERT_TRUE(testing::Eventually([&] {
    auto res = serviceClient.Get("/standin/spoofchecks");
    return res && nlohmann::json::parse(res->body).size() == 1;
  })) << "no spoofcheck posted";
  auto checks = nlohmann::json::parse(serviceClient.Get("/standin/spoofchecks")->body);
  EXPECT_EQ(checks[0].value("gamename", ""), "E2E Game");
  EXPECT_EQ(checks[0].value("username", ""), "Player");
  EXPECT_EQ(checks[0].value("sessionkey", ""), std::to_string(kSessionKey));

  // The game: the countdown and the loading, actions both ways, a cut of
  // the game host, more actions.
  ASSERT_TRUE(peers::StartGame(*session, lobby, 0ms)) << "no GAMELOADED_SELF reached the game host";
  const std::uint8_t hostPid = peers::hostPidBeside(kJoinerPid);
  auto numberedAtHost = [&](std::uint32_t n) {
    return session->Received().WaitFor(
        [n](const std::vector<Bytes>& all) {
          return static_cast<std::uint32_t>(std::count_if(all.begin(), all.end(), [](const Bytes& p) {
                   return peers::numberOf(p, peers::lobby::kOutgoingAction).has_value();
                 })) >= n;
        },
        10s);
  };
  constexpr std::uint32_t kPerPhase = 50;
  for (std::uint32_t i = 0; i < kPerPhase; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i, hostPid)));
    client.Send(peers::buildNumbered(peers::lobby::kOutgoingAction, i));
  }
  ASSERT_TRUE(numberedAtHost(kPerPhase));
  session->Cut();
  ASSERT_TRUE(session->WaitForReconnects(1, 15s)) << "the proxy did not reconnect";
  for (std::uint32_t i = kPerPhase; i < 2 * kPerPhase; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i, hostPid)));
    client.Send(peers::buildNumbered(peers::lobby::kOutgoingAction, i));
  }
  ASSERT_TRUE(numberedAtHost(2 * kPerPhase));

  // Every packet once and in order, both ways; every action packet the game
  // client got carries a checksum that matches its data.
  const auto atHost = peers::numbersIn(session->Received().All(), peers::lobby::kOutgoingAction);
  std::vector<std::uint32_t> atClient;
  ASSERT_TRUE(testing::Eventually([&] {
    atClient = peers::actionNumbersIn(client.Received().All());
    return atClient.size() >= 2 * kPerPhase;
  }));
  EXPECT_EQ(atHost, peers::firstNumbers(2 * kPerPhase));
  EXPECT_EQ(atClient, peers::firstNumbers(2 * kPerPhase));
  for (const Bytes& p : client.Received().All()) {
    if (isPacket(p, kGameHeader, game::kIncomingAction)) {
      EXPECT_TRUE(peers::actionChecksumValid(p));
    }
  }
  // The client answered every action with a keepalive, and they all arrived.
  EXPECT_TRUE(session->Received().WaitFor([&](const std::vector<Bytes>& all) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Bytes& p) {
             return isPacket(p, kGameHeader, peers::lobby::kOutgoingKeepalive);
           })) >= atClient.size();
  }));
  // The reconnect notice reached the player as chat.
  bool notice = false;
  for (const Bytes& p : client.Received().All()) {
    const std::string text(p.begin(), p.end());
    notice = notice || text.find("===== GProxy++ reconnected to the server! =====") != std::string::npos;
  }
  EXPECT_TRUE(notice);
}

// The status that the page and the window show, along one relayed game:
// the LAN screen before and after a program takes UDP 6112, what is
// advertised, and the connection from the join through a lost game host to
// its end.
TEST(Status, FollowsTheLanScreenTheAdvertAndTheRelay) {
  REQUIRE_PRIVATE_NETWORK();
  testing::TempConfigDirs dirs;
  using nlohmann::json;

  peers::FakeGameHost gameHost({.gps = true, .numEmptyActions = 1});
  ASSERT_TRUE(Succeeded(gameHost.Start()));
  standin::World world;
  world.war3Version = kVersion;
  world.accounts.push_back({"Player", "pw", kSessionKey, kVersion, {}, false});
  standin::Game game;
  game.name = "Status Game";
  game.mapPath = "Maps\\Download\\Status.w3x";
  game.hostName = "Bot";
  standin::DeriveMapFields(game);
  game.hostPort = gameHost.Port();
  game.hostCounter = kHostCounter;
  world.games.push_back(game);
  standin::Server service(world);
  ASSERT_TRUE(Succeeded(service.Start(0)));
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port());
  testing::UiHarness ui(ServiceURLs{url, url, url});

  json status;
  auto read = [&] {
    status = json::parse(ui.PostBody("/status"));
    return status;
  };
  // This game's connection, or an empty object.
  auto connection = [&]() -> json {
    const json now = read();
    for (const json& c : now["connections"]) {
      if (c.value("game", "") == "Status Game" || c.value("state", "") == "waiting") return c;
    }
    return json::object();
  };

  // Nothing on 6112 and nothing advertised before the login.
  read();
  EXPECT_EQ(status["lan_screen"]["listening"], false) << status;
  EXPECT_EQ(status["lan_screen"]["message"], "Open Local Area Network in Warcraft III to see the games here");
  EXPECT_TRUE(status["advertised"].is_null()) << status;
  auto login = json::parse(ui.PostBody("/login", "username=player&password=pw"));
  ASSERT_EQ(login.value("error", "?"), "") << login.dump();

  // The game client opens its LAN screen (the reading is at most a second
  // old).
  peers::AdvertListener lan;
  ASSERT_TRUE(Succeeded(lan.Open()));
  EXPECT_TRUE(testing::Eventually([&] { return read()["lan_screen"]["listening"] == true; }, 5s)) << status;
  EXPECT_EQ(status["lan_screen"]["program"], "e2e_test") << status;
  EXPECT_EQ(status["lan_screen"]["message"], "Warcraft III is on the Local Area Network screen (e2e_test)");

  const auto joinable = lan.WaitForJoinable(15s);
  ASSERT_TRUE(joinable);
  const std::uint32_t uid = readUint32LE(&(*joinable)[12]);
  const std::uint16_t joinPort = readUint16LE(&(*joinable)[joinable->size() - 2]);
  ASSERT_TRUE(testing::Eventually([&] { return !read()["advertised"]["last_sent"].is_null(); }));
  const json advertised = status["advertised"];
  EXPECT_EQ(advertised["games"], 1) << advertised;
  EXPECT_TRUE(advertised["picked"].is_null()) << advertised;
  EXPECT_EQ(advertised["broadcast"], true);
  // Only lo here: 127.0.0.1 and the broadcast address.
  EXPECT_EQ(advertised["targets"], 2);
  EXPECT_EQ(advertised["join_port"], joinPort);
  EXPECT_EQ(advertised["version"], kVersion);
  EXPECT_EQ(advertised["version_text"], "1.26");
  EXPECT_EQ(advertised["version_note"], "");
  const auto sent = std::chrono::system_clock::time_point(std::chrono::milliseconds(advertised["last_sent"].get<std::int64_t>()));
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - sent), 30s);
  ui.PostBody("/show", "uid=" + std::to_string(uid));
  EXPECT_EQ(read()["advertised"]["picked"], "Status Game") << status;

  // Connected, the join request's first 4 bytes sent: waiting for the rest.
  // (A connection is listed once those 4 bytes could open a join request.)
  peers::FakeGameClient client;
  ASSERT_TRUE(Succeeded(client.Connect(joinPort)));
  const Bytes join = peers::buildReqJoin("player", uid, 0);
  client.Send(ByteView(join).first(4));
  EXPECT_TRUE(testing::Eventually([&] { return connection().value("state", "") == "waiting"; })) << status;
  client.Send(ByteView(join).subspan(4));
  auto session = gameHost.WaitForJoin(10s);
  ASSERT_TRUE(session);
  json c;
  EXPECT_TRUE(testing::Eventually([&] { return (c = connection()).value("state", "") == "lobby"; })) << status;
  EXPECT_EQ(c["host"], "127.0.0.1:" + std::to_string(gameHost.Port())) << c;
  EXPECT_EQ(c["protected"], false) << c;
  session->Send(peers::buildSlotInfoJoin(kJoinerPid));
  ASSERT_TRUE(testing::Eventually([&] { return session->GpsActive(); }));
  EXPECT_TRUE(testing::Eventually([&] { return connection().value("protected", false); })) << status;
  session->Send(peers::buildCountdownEnd());
  for (std::uint32_t i = 0; i < 5; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
    client.Send(peers::buildNumbered(peers::lobby::kOutgoingAction, i));
  }
  EXPECT_TRUE(testing::Eventually([&] { return (c = connection()).value("state", "") == "game"; })) << status;
  ASSERT_TRUE(testing::Eventually([&] { return (c = connection()).value("rtt_ms", json()).is_number(); })) << c;
  EXPECT_GT(c["rtt_ms"].get<double>(), 0.0) << c;
  EXPECT_LT(c["rtt_ms"].get<double>(), 100.0) << c;
  EXPECT_EQ(c["reconnects"], 0) << c;

  // The game host goes away and refuses the reconnects for a while; what the
  // player sends meanwhile is kept for the resend.
  ASSERT_TRUE(Succeeded(gameHost.SetReconnectListening(false)));
  session->Cut();
  EXPECT_TRUE(testing::Eventually([&] { return (c = connection()).value("state", "") == "reconnecting"; }, 10s))
      << status;
  EXPECT_TRUE(c["rtt_ms"].is_null()) << c;
  EXPECT_FALSE(c["since"].is_null()) << c;
  client.Send(peers::buildNumbered(peers::lobby::kOutgoingAction, 5));
  EXPECT_TRUE(testing::Eventually([&] { return (c = connection()).value("attempt", 0) >= 2; }, 10s)) << c;
  EXPECT_GE(c["kept"].get<int>(), 1) << c;
  EXPECT_NE(c["state_text"].get<std::string>().find("reconnecting, attempt "), std::string::npos) << c;
  ASSERT_TRUE(Succeeded(gameHost.SetReconnectListening(true)));
  ASSERT_TRUE(session->WaitForReconnects(1, 15s));
  EXPECT_TRUE(testing::Eventually([&] {
    c = connection();
    return c.value("state", "") == "game" && c.value("reconnects", 0) == 1;
  })) << status;

  // The player's game client goes: the connection is listed as ended, why.
  client.Close();
  EXPECT_TRUE(testing::Eventually([&] { return (c = connection()).value("state", "") == "ended"; })) << status;
  EXPECT_EQ(c.value("reason", "").rfind("error reading local: ", 0), 0u) << c;
}

#ifdef ORVALIS_TEST_CA_FILE
INSTANTIATE_TEST_SUITE_P(Service, EndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });
#else
INSTANTIATE_TEST_SUITE_P(Service, EndToEnd, ::testing::Values(false),
                         [](const auto&) { return "Http"; });
#endif

}  // namespace
}  // namespace orvalis
