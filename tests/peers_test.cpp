// The fake game host and client: the bytes of every packet they build, and
// the lobby they run with each other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/peers.h"
#include "support/succeeded.h"
#include "protocol/packets.h"

namespace orvalis::peers {
namespace {

using namespace std::chrono_literals;

// Blanks are skipped first, so expected packets can be grouped by field: "F7 1E" and "F71E" give
// the same two bytes. A lone last digit is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// In a packet this slot is 02 64 02 00 00 01 60 01 64 for pid 2. The last three bytes come from
// Slot's own defaults, so changing those breaks the expected layouts below.
Slot seated(std::uint8_t pid) {
  return {.pid = pid, .downloadStatus = 100, .slotStatus = 2, .team = 0, .colour = 1};
}

// The seed has four different bytes, so a wrong byte order shows. With one slot the table takes 1
// + 9 + 4 + 1 + 1 = 16 bytes, the 1000 in the expected packets.
const SlotTable kOneSlot{{seated(2)}, 0x01020304, 1, 1};

// The SHA-1 bytes run from A0 to B3, all different, so a shifted or reversed copy can't pass.
MapCheck sampleMap() {
  MapCheck m{"a.w3x", 0x00112233, 0xCAFEBABE, 0x0BADF00D, {}};
  for (std::size_t i = 0; i < m.sha1.size(); ++i) m.sha1[i] = static_cast<std::uint8_t>(0xA0 + i);
  return m;
}

// The expected bytes are spelled out instead of computed, so a builder is not checked against
// itself. Byte order differs by field: port 6112 is 0x17E0 and appears as E017 where it stands
// alone in REQJOIN, but as 17E0 inside an address block. Lengths count the whole packet: REQJOIN
// with the name "ab" has 2 + 30 = 32 bytes, written 2000.
TEST(PeerPackets, LayoutsAreTheGames) {
  const JoinRequest join{0x01020304, 0x0A0B0C0D, 6112, 0x11223344, "ab", 6113, net::IPv4{{192, 168, 1, 7}}};
  const std::string sha1 = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
  struct Case {
    const char* name;
    Bytes built;
    Bytes want;
  };
  const Case kCases[] = {
      // host counter, entry key, 0, listen port, peer key, name, 4 zero
      // bytes, internal port, internal address: name length + 30
      {"REQJOIN", buildReqJoin(join),
       hex("F71E2000 04030201 0D0C0B0A 00 E017 44332211 616200 00000000 E117 C0A80107")},
      // table length, table (count, 9 bytes a slot, seed, layout, player
      // slots), the joiner's id, its address: 9 * slots + 30
      {"SLOTINFOJOIN", buildSlotInfoJoin({kOneSlot, 2, {net::kLoopback, 6112}}),
       hex("F7042700 1000 01 026402000001600164 04030201 01 01 02 0200 17E0 7F000001 0000000000000000")},
      {"SLOTINFO", buildSlotInfo(kOneSlot), hex("F7091600 1000 01 026402000001600164 04030201 01 01")},
      // join counter, id, name, 1, external and internal address: name
      // length + 44
      {"PLAYERINFO", buildPlayerInfo(1, "Bot", {}, {net::kLoopback, 6112}),
       hex("F7062F00 02000000 01 426F7400 0100 0200 0000 00000000 0000000000000000"
           " 0200 17E0 7F000001 0000000000000000")},
      // 1, path, size, CRC-32, checksum, SHA-1: path length + 41
      {"MAPCHECK with SHA-1", buildMapCheck(sampleMap(), 26),
       hex("F73D2E00 01000000 612E77337800 33221100 BEBAFECA 0DF0AD0B " + sha1)},
      {"MAPCHECK before SHA-1", buildMapCheck(sampleMap(), 22),
       hex("F73D1A00 01000000 612E77337800 33221100 BEBAFECA 0DF0AD0B")},
      {"MAPSIZE", buildMapSize(1, 0x00112233), hex("F7420D00 01000000 01 33221100")},
      {"COUNTDOWN_START", buildCountdownStart(), hex("F70A0400")},
      {"COUNTDOWN_END", buildCountdownEnd(), hex("F70B0400")},
      {"GAMELOADED_SELF", buildGameLoadedSelf(), hex("F7230400")},
      {"GAMELOADED_OTHERS", buildGameLoadedOthers(2), hex("F7080500 02")},
      {"keepalive", buildKeepalive(0x01020304), hex("F7270900 00 04030201")},
      // interval, the low 16 bits of the CRC-32 of the data (CBF43926 for
      // the check string), the data
      {"INCOMING_ACTION", buildIncomingAction(hex("313233343536373839"), 100),
       hex("F70C1100 6400 2639 313233343536373839")},
      {"INCOMING_ACTION2", buildIncomingAction2(hex("313233343536373839"), 0),
       hex("F7481100 0000 2639 313233343536373839")},
      {"INCOMING_ACTION without actions", buildIncomingAction({}, 100), hex("F70C0600 6400")},
      {"player block", playerActions(3, hex("1A2B")), hex("03 0200 1A2B")},
      {"host GPS_INIT", buildHostGpsInit(6200, 0x01020304, 2), hex("F8010C00 3818 00 04030201 02")},
  };
  for (const auto& [name, built, want] : kCases) {
    EXPECT_EQ(built, want) << name;
  }
}

TEST(PeerPackets, ParsersTakeOnlyWholePackets) {
  const JoinRequest join{7, 8, 6112, 9, "Player", 6112, net::kLoopback};
  const Bytes reqJoin = buildReqJoin(join);
  EXPECT_EQ(parseReqJoin(reqJoin), join);

  // Port 50000 does not fit a signed 16-bit number, so it also catches a port read with a sign.
  const SlotInfoJoin sij{lobbySlots(4, 1, 3), 3, {net::IPv4{{127, 0, 0, 9}}, 50000}};
  const Bytes slotInfoJoin = buildSlotInfoJoin(sij);
  const auto parsed = parseSlotInfoJoin(slotInfoJoin);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->table, sij.table);
  EXPECT_EQ(parsed->pid, 3);
  EXPECT_EQ(parsed->address.addr, sij.address.addr);
  EXPECT_EQ(parsed->address.port, 50000);
  EXPECT_EQ(parseMapCheck(buildMapCheck(sampleMap(), 26), 26), sampleMap());

  // Resizes the packet and then corrects its length field, so that the parser can refuse it only
  // for the missing content. Cutting 16 bytes off SLOTINFOJOIN removes exactly the address block.
  auto cut = [](Bytes p, std::size_t n) {
    p.resize(p.size() - n);
    setPacketLength(p);
    return p;
  };
  auto longer = [](Bytes p) {
    p.push_back(0);
    setPacketLength(p);
    return p;
  };
  // Changes only the length field, low byte first, and leaves the real size as it was.
  auto lengthField = [](Bytes p, std::uint16_t v) {
    p[2] = static_cast<std::uint8_t>(v);
    p[3] = static_cast<std::uint8_t>(v >> 8);
    return p;
  };
  Bytes tableTooLong = slotInfoJoin;
  // Byte 4 is the low byte of the table length, right behind the 4-byte header. Four slots make 4
  // * 9 + 7 = 43, so the field now claims 44.
  tableTooLong[4] += 1;  // the table length no longer matches its slot count
  struct Case {
    const char* name;
    bool parsed;
  };
  const Case kCases[] = {
      {"REQJOIN one byte short", parseReqJoin(cut(reqJoin, 1)).has_value()},
      {"REQJOIN with a trailing byte", parseReqJoin(longer(reqJoin)).has_value()},
      {"REQJOIN whose length field lies", parseReqJoin(lengthField(reqJoin, 200)).has_value()},
      {"SLOTINFOJOIN without its address", parseSlotInfoJoin(cut(slotInfoJoin, 16)).has_value()},
      {"SLOTINFOJOIN with a trailing byte", parseSlotInfoJoin(longer(slotInfoJoin)).has_value()},
      {"SLOTINFOJOIN whose table length is off", parseSlotInfoJoin(tableTooLong).has_value()},
      {"MAPCHECK without the SHA-1 a version 26 host sends",
       parseMapCheck(buildMapCheck(sampleMap(), 22), 26).has_value()},
      {"MAPCHECK with a SHA-1 that version 22 has not", parseMapCheck(buildMapCheck(sampleMap(), 26), 22).has_value()},
  };
  for (const auto& [name, wasParsed] : kCases) EXPECT_FALSE(wasParsed) << name;
}

// The host's player takes slot 0, the computers follow, then the joiner, and the rest stay open.
// With 3 computers the joiner is therefore in slot 4.
TEST(PeerPackets, LobbySlotsSeatTheJoinerBesideTheHost) {
  const SlotTable t = lobbySlots(10, 3, 2);
  ASSERT_EQ(t.slots.size(), 10u);
  EXPECT_EQ(t.playerSlots, 10);
  EXPECT_EQ(t.slots[0].pid, 1);
  EXPECT_EQ(t.slots[0].slotStatus, lobby::kSlotOccupied);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(t.slots[i].computer, 1) << i;
    EXPECT_EQ(t.slots[i].slotStatus, lobby::kSlotOccupied) << i;
  }
  EXPECT_EQ(t.slots[4].pid, 2);
  EXPECT_EQ(t.slots[4].slotStatus, lobby::kSlotOccupied);
  EXPECT_EQ(t.slots[4].downloadStatus, lobby::kNoDownload) << "the map is not checked yet";
  for (int i = 5; i < 10; ++i) EXPECT_EQ(t.slots[i].slotStatus, lobby::kSlotOpen) << i;
  EXPECT_EQ(t.slots[4].team, 0);
  EXPECT_EQ(t.slots[5].team, 1);
  EXPECT_EQ(lobbySlots(2, 0, 1).slots[0].pid, 2) << "a joiner with id 1 pushes the host's player to 2";
}

TEST(PeerPackets, NumberedActionsCarryTheirChecksum) {
  const Bytes a = buildIncomingAction(numberedActionBytes(31));
  EXPECT_TRUE(actionChecksumValid(a));
  EXPECT_EQ(actionNumberOf(a), 31u);
  Bytes spoiled = a;
  // The last byte belongs to the data, so header and checksum stay intact and only the match
  // between them and the data breaks. A spoiled packet must give no number at all, not a wrong
  // one.
  spoiled.back() ^= 1;
  EXPECT_FALSE(actionChecksumValid(spoiled));
  EXPECT_EQ(actionNumberOf(spoiled), std::nullopt);
  EXPECT_TRUE(actionChecksumValid(Bytes(EmptyAction.begin(), EmptyAction.end())));
}

// The two peers run a lobby with each other, without the client between.
TEST(PeerLobby, HostAndClientRunTheLobbyToTheGame) {
  FakeGameHost host;
  ASSERT_TRUE(Succeeded(host.Start()));
  // The client has to answer the lobby by itself, because OpenLobby and StartGame block this
  // thread while they wait for its packets.
  FakeGameClient client({.answerLobby = true, .peerKey = 0x7E57});
  ASSERT_TRUE(Succeeded(client.Connect(host.Port())));
  client.SendReqJoin("Player", 5, 6);
  auto session = host.WaitForJoin();
  ASSERT_TRUE(session);
  const auto join = parseReqJoin(session->ReqJoin());
  ASSERT_TRUE(join);
  EXPECT_EQ(*join, client.LastJoin());
  EXPECT_NE(join->listenPort, 0) << "the client names the port it listens on";
  EXPECT_EQ(join->peerKey, 0x7E57u);

  LobbySetup setup;
  setup.hostName = "Bot";
  setup.map = sampleMap();
  setup.slots = 4;
  setup.computers = 1;
  // One computer puts the joiner into slot 2, behind the host and the computer; the checks of
  // slots[2] below depend on this.
  setup.joinerPid = 3;
  ASSERT_EQ(OpenLobby(*session, setup), LobbyResult::kSeated);
  ASSERT_TRUE(StartGame(*session, setup, 0ms)) << "no GAMELOADED_SELF";
  // Sent after StartGame has returned, so it has to be the last of the nine packets the client
  // gets.
  session->Send(buildIncomingAction(numberedActionBytes(1)));

  const auto mapSize = session->Received().WaitForPacket(kGameHeader, lobby::kMapSize);
  ASSERT_TRUE(mapSize);
  EXPECT_EQ(*mapSize, buildMapSize(lobby::kMapSizeHave, sampleMap().size));
  ASSERT_TRUE(session->Received().WaitForPacket(kGameHeader, lobby::kOutgoingKeepalive));

  // Packets arrive while the test runs on, so it waits for the ninth before taking the copy it
  // checks. The comparison of ids then also fails on a surplus packet in that copy.
  ASSERT_TRUE(client.Received().WaitFor([](const auto& all) { return all.size() >= 9; }));
  const auto got = client.Received().All();
  std::vector<std::uint8_t> ids;
  // Byte 1 of a packet is its type; byte 0 is the header.
  for (const Bytes& p : got) ids.push_back(p[1]);
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{game::kSlotInfoJoin, lobby::kPlayerInfo, lobby::kMapCheck,
                                            lobby::kSlotInfo, lobby::kCountdownStart, game::kCountdownEnd,
                                            lobby::kGameLoadedOthers, lobby::kGameLoadedOthers,
                                            game::kIncomingAction}));
  const auto sij = parseSlotInfoJoin(got[0]);
  ASSERT_TRUE(sij);
  EXPECT_EQ(sij->pid, 3);
  // This is the client's end of the TCP connection, not the listen port it named in REQJOIN.
  EXPECT_EQ(sij->address.port, client.LocalPort()) << "the joiner's address as the host sees it";
  EXPECT_EQ(sij->address.addr, net::kLoopback);
  EXPECT_EQ(sij->table.slots[2].pid, 3);
  EXPECT_EQ(parseMapCheck(got[2], 26), sampleMap());
  // Skips the 4-byte header and the 2-byte table length, since parseSlotTable starts at the slot
  // count.
  const auto slots = parseSlotTable(ByteView(got[3]).subspan(6));
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->slots[2].downloadStatus, lobby::kHasMap) << "SLOTINFO shows the map checked";
  EXPECT_EQ(got[6], buildGameLoadedOthers(1));
  // The joiner, id 3, is told of its own loading as well, after that of the host's player.
  EXPECT_EQ(got[7], buildGameLoadedOthers(3));
  EXPECT_EQ(actionNumberOf(got[8]), 1u);
}

// These hosts send no maps: a joiner that lacks the map, or does not answer
// the map check, is not shown as having it.
TEST(PeerLobby, JoinerWithoutTheMapIsNotShownWithIt) {
  // An answer of nullopt means that nothing is sent. Only the exact size counts as having the map:
  // size 0 and a size that is off by one are both refused, even with kMapSizeHave set.
  struct Case {
    const char* name;
    std::optional<Bytes> answer;
    LobbyResult want;
  };
  const Case kCases[] = {
      {"no answer", std::nullopt, LobbyResult::kNoMapSize},
      {"no map", buildMapSize(lobby::kMapSizeHave, 0), LobbyResult::kMissingMap},
      {"another map's size", buildMapSize(lobby::kMapSizeHave, sampleMap().size + 1), LobbyResult::kMissingMap},
  };
  for (const auto& [name, answer, want] : kCases) {
    SCOPED_TRACE(name);
    FakeGameHost host;
    ASSERT_TRUE(Succeeded(host.Start()));
    // Made without answerLobby, so the only reply to the map check is the one sent by hand below.
    FakeGameClient client;
    ASSERT_TRUE(Succeeded(client.Connect(host.Port())));
    client.SendReqJoin("Player", 5, 6);
    auto session = host.WaitForJoin();
    ASSERT_TRUE(session);
    // OpenLobby blocks this thread, so the answer has to go out first and may reach the host
    // before the map check is sent.
    if (answer) client.Send(*answer);
    LobbySetup setup;
    setup.map = sampleMap();
    // Bounds how long the "no answer" case takes, as it has to wait this out in full.
    setup.answerWait = 300ms;
    EXPECT_EQ(OpenLobby(*session, setup), want);
    // SLOTINFOJOIN, PLAYERINFO, MAPCHECK, and no SLOTINFO behind them.
    ASSERT_TRUE(client.Received().WaitForSize(3));
    // That a packet is absent can only be shown by waiting, so each case spends these 200 ms when
    // it passes.
    EXPECT_FALSE(client.Received().WaitForSize(4, 200ms));
  }
}

}  // namespace
}  // namespace orvalis::peers
