// The whole road of one game: the stand-in service lists it, a login through
// the loopback server starts a Host and its poller, the game is advertised on
// UDP 6112, a game client joins it through the join listener, and the game is
// played through the proxy against a game host, across one reconnect.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "peers/peers.h"
#include "protocol/packets.h"
#include "server.h"
#include "support/netns.h"
#include "support/ui_harness.h"
#include "world.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSessionKey = 0x1122334455667788;
constexpr std::uint32_t kHostCounter = 77;

// Waits until pred holds, polling; false after the limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(EndToEnd, ServiceGameIsAdvertisedJoinedAndPlayedAcrossAReconnect) {
  REQUIRE_PRIVATE_NETWORK();
  testing::TempConfigDirs dirs;

  peers::FakeGameHost gameHost({.gps = true, .numEmptyActions = 0});
  std::string err;
  ASSERT_TRUE(gameHost.Start(err)) << err;

  standin::World world;
  world.accounts.push_back({"Player", "pw", kSessionKey, 10032, {}, false});
  standin::Game game;
  game.name = "E2E Game";
  game.mapPath = "Maps\\Download\\E2E.w3x";
  game.hostName = "Bot";
  game.hostPort = gameHost.Port();
  game.hostCounter = kHostCounter;
  game.entryKey = 0;  // the join uses the game's own host counter: spoofcheck
  world.games.push_back(game);
  standin::Server service(world);
  ASSERT_TRUE(service.Start(0, err)) << err;
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port());

  peers::AdvertListener lan;
  ASSERT_TRUE(lan.Open(err)) << err;

  testing::UiHarness ui(ServiceURLs{url, url, url});
  auto login = nlohmann::json::parse(ui.PostBody("/login", "username=player&password=pw"));
  ASSERT_EQ(login.value("error", "?"), "") << login.dump();

  // The first GAMEINFO that names a bound join port.
  Bytes info;
  ASSERT_TRUE(eventually([&] {
    for (const Bytes& p : lan.Received().All()) {
      if (isPacket(p, kGameHeader, game::kGameInfo) && readUint16LE(&p[p.size() - 2]) != 0) {
        info = p;
        return true;
      }
    }
    return false;
  })) << "no advertisement with a join port";
  const std::uint32_t uid = readUint32LE(&info[12]);
  const std::uint16_t joinPort = readUint16LE(&info[info.size() - 2]);

  peers::FakeGameClient client;
  ASSERT_TRUE(client.Connect(joinPort, err)) << err;
  client.SendReqJoin("player", uid, 0);
  auto session = gameHost.WaitForJoin(10s);
  ASSERT_TRUE(session);
  const Bytes reqJoin = session->ReqJoin();
  ASSERT_GE(reqJoin.size(), 12u);
  EXPECT_EQ(readUint32LE(&reqJoin[4]), kHostCounter);
  EXPECT_EQ(readUint32LE(&reqJoin[8]), static_cast<std::uint32_t>(kSessionKey));

  // Lobby: the player's id, then disconnect protection is agreed.
  session->Send(peers::buildSlotInfoJoin(3));
  ASSERT_TRUE(eventually([&] { return session->GpsActive(); }));

  // The spoofcheck reaches the service about a second after SLOTINFOJOIN.
  httplib::Client serviceClient("127.0.0.1", service.port());
  ASSERT_TRUE(eventually([&] {
    auto res = serviceClient.Get("/standin/spoofchecks");
    return res && nlohmann::json::parse(res->body).size() == 1;
  })) << "no spoofcheck posted";
  auto checks = nlohmann::json::parse(serviceClient.Get("/standin/spoofchecks")->body);
  EXPECT_EQ(checks[0].value("gamename", ""), "E2E Game");
  EXPECT_EQ(checks[0].value("username", ""), "Player");
  EXPECT_EQ(checks[0].value("sessionkey", ""), std::to_string(kSessionKey));

  // The game: actions both ways, a cut of the game host, more actions.
  session->Send(peers::buildCountdownEnd());
  constexpr std::uint32_t kPerPhase = 50;
  for (std::uint32_t i = 0; i < kPerPhase; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
    client.Send(peers::buildNumbered(0x26, i));
  }
  ASSERT_TRUE(session->Received().WaitForSize(kPerPhase, 10s));
  session->Cut();
  ASSERT_TRUE(session->WaitForReconnects(1, 15s)) << "the proxy did not reconnect";
  for (std::uint32_t i = kPerPhase; i < 2 * kPerPhase; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
    client.Send(peers::buildNumbered(0x26, i));
  }
  ASSERT_TRUE(session->Received().WaitForSize(2 * kPerPhase, 10s));

  // Every packet once and in order, both ways.
  std::vector<std::uint32_t> atHost, atClient;
  for (const Bytes& p : session->Received().All()) {
    if (auto n = peers::numberOf(p, 0x26)) atHost.push_back(*n);
  }
  ASSERT_TRUE(eventually([&] {
    atClient.clear();
    for (const Bytes& p : client.Received().All()) {
      if (auto n = peers::actionNumberOf(p)) atClient.push_back(*n);
    }
    return atClient.size() >= 2 * kPerPhase;
  }));
  std::vector<std::uint32_t> want(2 * kPerPhase);
  for (std::uint32_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(atHost, want);
  EXPECT_EQ(atClient, want);
  // The reconnect notice reached the player as chat.
  bool notice = false;
  for (const Bytes& p : client.Received().All()) {
    const std::string text(p.begin(), p.end());
    notice = notice || text.find("===== GProxy++ reconnected to the server! =====") != std::string::npos;
  }
  EXPECT_TRUE(notice);
}

}  // namespace
}  // namespace orvalis
