// The game table: parsing service game records into GAMEINFO packets, the
// uid accounting, the caught failure, and where a join connects to.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/log.h"
#include "web/bot_tables.h"
#include "support/netns.h"
#include "support/records.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::buildServiceRecord;
using testing::RecordSpec;
using testing::statStringFor;

constexpr std::int32_t kVersion = 28;

Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  std::uint8_t cur = 0;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    cur = static_cast<std::uint8_t>(cur << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  return out;
}

// One record written out field by field: frame, host 192.0.2.99, product,
// version 26, host counter 0x11223344, entry key, name "Ab", one byte, the
// stat string (13 setting bytes, map path "x.w3x"), slots total 12, game
// type, four bytes, slots open 10, uptime, port 6115.
const Bytes kRecord = hex(
    "01020304 C0000263 50583357 1A000000 44332211 DDCCBBAA 416200 07"
    " FF01020304050607 FF08090A0B0C0D78 1F2E77337801 00"
    " 0C000000 01200000 09080706 0A000000 10270000 E317");

Bytes expectedGameInfo(std::uint32_t uid, std::uint16_t port) {
  Bytes p = hex(
      "F7304500 50583357 1C000000 00000000 DDCCBBAA 416200 07"
      " FF01020304050607 FF08090A0B0C0D78 1F2E77337801 00"
      " 0C000000 01200000 09080706 0A000000 10270000 0000");
  auto u = littleEndianUint32(uid);
  std::copy(u.begin(), u.end(), p.begin() + 12);
  auto pt = littleEndianUint16(port);
  std::copy(pt.begin(), pt.end(), p.end() - 2);
  return p;
}

class GameTable : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
      if (onLine) onLine(line);
    });
    HostOptions options;
    options.clock = &clock;
    auto made = NewHost(kVersion, "player", 0x0102030405060708, options);
    ASSERT_TRUE(made) << made.error();
    host = *made;
    // Every GAMEINFO carries the join port, so wait until it is known.
    for (int i = 0; i < 500 && host->ServerPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(host->ServerPort(), 0);
  }
  void TearDown() override {
    if (host) host->Close();
    log::SetSinkForTest({});
    ResetThirdPartyBotsForTest();
  }
  int countLines(std::string_view prefix) {
    std::lock_guard lock(logMu);
    int n = 0;
    for (const auto& l : logLines) n += l.starts_with(prefix);
    return n;
  }

  ManualClock clock;
  std::shared_ptr<Host> host;
  std::mutex logMu;
  std::vector<std::string> logLines;
  std::function<void(std::string_view)> onLine;
};

TEST_F(GameTable, RecordBecomesGameInfoByteForByte) {
  const std::uint16_t port = host->ServerPort();
  Bytes withTrailing = kRecord;
  withTrailing.push_back(0xDE);
  withTrailing.push_back(0xAD);

  auto game = host->addGame(kRecord);
  ASSERT_TRUE(game);
  EXPECT_EQ(toHex(game->bytes), toHex(expectedGameInfo(1, port)));
  EXPECT_EQ(game->Gamename, "Ab");
  EXPECT_EQ(game->UID, 1u);
  EXPECT_EQ(game->RemoteAddr.String(), "192.0.2.99");
  EXPECT_EQ(game->RemotePort, 6115);
  EXPECT_EQ(game->HostCounter, 0x11223344u);  // the record's, not the advertised uid
  EXPECT_TRUE(game->UseSessionKey);
  EXPECT_EQ(game->SlotsTotal, 12);
  EXPECT_EQ(game->SlotsTaken, 2);
  EXPECT_EQ(game->Map, "x");
  EXPECT_EQ(game->time, clock.Now());
  EXPECT_EQ(host->GetGame(1), game);

  // Bytes after the port are not part of the advertisement.
  auto second = host->addGame(withTrailing);
  ASSERT_TRUE(second);
  EXPECT_EQ(toHex(second->bytes), toHex(expectedGameInfo(2, port)));
  EXPECT_EQ(host->GetGame(2), second);
  EXPECT_EQ(host->GetGame(3), nullptr);
}

// Every cut of the record spends a uid; cuts inside the three fields after
// slots total are caught failures, every other cut is a silent no-game.
TEST_F(GameTable, TruncatedRecordsSpendUidsAndFailOnlyWhereExpected) {
  struct Case {
    std::size_t length;
    bool game;
    bool panic;
  };
  constexpr Case kCases[] = {
      {0, false, false},  {3, false, false},  {7, false, false},   // inside frame/address
      {19, false, false}, {22, false, false},                      // before/inside host counter
      {26, false, false}, {40, false, false},                      // name/stat string cut
      {51, false, false}, {53, false, false},                      // slots total missing/cut
      {55, false, true},  {60, false, true},  {66, false, true},   // the three fields after it
      {67, false, false}, {70, false, false}, {72, false, false},  // uptime/port cut
      {73, true, false},
  };
  ASSERT_EQ(kRecord.size(), 73u);

  // The warning must be written without the Host's lock held: another
  // thread must be able to take it meanwhile.
  std::atomic<int> lockFreeAtWarning{0};
  onLine = [&](std::string_view line) {
    if (!line.starts_with("[host] WARNING!!: addGame panic: ")) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    std::thread([h = host, done] {
      (void)h->ServerPort();
      done->set_value();
    }).detach();
    if (ready.wait_for(2s) == std::future_status::ready) ++lockFreeAtWarning;
  };

  std::uint32_t uid = 0;
  int panics = 0;
  for (const auto& [length, wantGame, wantPanic] : kCases) {
    SCOPED_TRACE("record cut to " + std::to_string(length) + " bytes");
    ++uid;
    const int before = countLines("[host] WARNING!!: addGame panic: ");
    const int dumpsBefore = countLines("stack trace");
    auto game = host->addGame(ByteView(kRecord).first(length));
    EXPECT_EQ(game != nullptr, wantGame);
    if (game) {
      EXPECT_EQ(game->UID, uid);
    }
    EXPECT_EQ(host->GetGame(uid) != nullptr, wantGame);
    EXPECT_EQ(countLines("[host] WARNING!!: addGame panic: ") - before, wantPanic ? 1 : 0);
    EXPECT_EQ(countLines("stack trace") - dumpsBefore, wantPanic ? 1 : 0);
    panics += wantPanic;
  }
  EXPECT_EQ(lockFreeAtWarning.load(), panics);

  // The stack dump comes before the warning that names the failure.
  std::lock_guard lock(logMu);
  auto dump = std::find_if(logLines.begin(), logLines.end(),
                           [](const auto& l) { return l.starts_with("stack trace"); });
  auto warning = std::find_if(logLines.begin(), logLines.end(), [](const auto& l) {
    return l.starts_with("[host] WARNING!!: addGame panic: ");
  });
  ASSERT_NE(warning, logLines.end());
  EXPECT_LT(dump, warning);
  EXPECT_GT(warning->size(), std::string_view("[host] WARNING!!: addGame panic: ").size());
}

TEST_F(GameTable, ShortRecordBetweenGamesUsesUpAUid) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host->addGame(kRecord));
  auto fifth = host->addGame(kRecord);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->UID, 5u);
  EXPECT_EQ(host->addGame(ByteView(kRecord).first(7)), nullptr);
  auto seventh = host->addGame(kRecord);
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->UID, 7u);
}

TEST_F(GameTable, MapNameFromStatString) {
  struct Case {
    const char* path;
    const char* map;
  };
  constexpr Case kCases[] = {
      {"Maps\\Download\\Arena.w3x", "Arena"},
      {"Maps/Arena.w3m", "Maps/Arena"},  // only the backslash separates folders
      {"x.w3x.w3m", "x.w3x"},            // one ending only
      {"X.W3X", "X.W3X"},                // byte-exact
      {"Maps\\", ""},
      {"Arena.w3", "Arena.w3"},
  };
  for (const auto& [path, map] : kCases) {
    SCOPED_TRACE(path);
    RecordSpec rec;
    rec.decodedStat = statStringFor(path);
    auto game = host->addGame(buildServiceRecord(rec));
    ASSERT_TRUE(game);
    EXPECT_EQ(game->Map, map);
  }
}

TEST_F(GameTable, StatStringOfThirteenBytesIsTheShortestThatYieldsAGame) {
  RecordSpec rec;
  rec.decodedStat = Bytes(13, 0x05);
  auto game = host->addGame(buildServiceRecord(rec));
  ASSERT_TRUE(game);
  EXPECT_EQ(game->Map, "");

  rec.decodedStat = Bytes(12, 0x05);
  EXPECT_EQ(host->addGame(buildServiceRecord(rec)), nullptr);
  EXPECT_EQ(countLines("[host] WARNING"), 0);
}

// The GAMEINFO's length field counts to 65535: a name that takes it past
// that yields no game rather than a misframed advertisement.
TEST_F(GameTable, GameInfoPastWhatItsLengthFieldCountsYieldsNoGame) {
  RecordSpec rec;
  auto base = host->addGame(buildServiceRecord(rec));
  ASSERT_TRUE(base);
  rec.name.append(0xFFFF - base->bytes.size(), 'n');
  auto longest = host->addGame(buildServiceRecord(rec));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->bytes.size(), 0xFFFFu);
  EXPECT_EQ(readUint16LE(&longest->bytes[2]), 0xFFFF);

  rec.name.push_back('n');
  EXPECT_EQ(host->addGame(buildServiceRecord(rec)), nullptr);
  EXPECT_EQ(countLines("[host] WARNING"), 0);
}

TEST_F(GameTable, MoreSlotsOpenThanTotalGivesNegativeSlotsTaken) {
  RecordSpec rec;
  rec.slotsTotal = 10;
  rec.slotsOpen = 12;
  auto game = host->addGame(buildServiceRecord(rec));
  ASSERT_TRUE(game);
  EXPECT_EQ(game->SlotsTaken, -2);
  EXPECT_EQ(game->SlotsTotal, 10);
}

TEST_F(GameTable, SessionKeyOnlyForHostsWithoutThirdPartyLabel) {
  SetThirdPartyBotForTest("198.51.100.77", "Test Bots");
  RecordSpec labelled;
  labelled.addr = {198, 51, 100, 77};
  RecordSpec plain;
  plain.addr = {198, 51, 100, 78};

  auto a = host->addGame(buildServiceRecord(labelled));
  auto b = host->addGame(buildServiceRecord(plain));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(a->UseSessionKey);
  EXPECT_TRUE(b->UseSessionKey);
}

TEST_F(GameTable, ListGamesIsEmptyBeforeTheFirstIntake) {
  ASSERT_TRUE(host->addGame(kRecord));  // entered in the table, not listed
  EXPECT_TRUE(host->ListGames().empty());
}

TEST(GameInfoRemote, RewriteTableRows) {
  const std::unordered_map<std::string, std::string> table = {
      {"192.0.2.1:6113", "203.0.113.5:7000"},
      {"192.0.2.2:6113", "203.0.113.5"},         // no colon
      {"192.0.2.3:6113", "203.0.113.5:70:00"},   // two colons
      {"192.0.2.4:6113", "203.0.113.5:seven"},   // port not a number
      {"192.0.2.5:6113", "not-an-address:7000"},
      {"192.0.2.6:6113", ""},
      {"192.0.2.7:6114", "203.0.113.5:7000"},    // another port of the host
  };
  struct Case {
    const char* addr;
    int port;
    const char* wantAddr;
    int wantPort;
  };
  constexpr Case kCases[] = {
      {"192.0.2.1", 6113, "203.0.113.5", 7000},
      {"192.0.2.2", 6113, "192.0.2.2", 6113},
      {"192.0.2.3", 6113, "192.0.2.3", 6113},
      {"192.0.2.4", 6113, "203.0.113.5", 0},
      {"192.0.2.5", 6113, "0.0.0.0", 7000},
      {"192.0.2.6", 6113, "192.0.2.6", 6113},
      {"192.0.2.7", 6113, "192.0.2.7", 6113},
      {"192.0.2.9", 6113, "192.0.2.9", 6113},
  };
  for (const auto& [addr, port, wantAddr, wantPort] : kCases) {
    SCOPED_TRACE(std::string(addr) + ":" + std::to_string(port));
    GameInfo game;
    game.RemoteAddr = *net::IPv4::Parse(addr);
    game.RemotePort = port;
    auto [gotAddr, gotPort] = remoteWith(game, table);
    EXPECT_EQ(gotAddr.String(), wantAddr);
    EXPECT_EQ(gotPort, wantPort);
  }
}

TEST(GameInfoRemote, UsesTheProcessRewriteTable) {
  ASSERT_FALSE(IPRewrite().empty());
  const auto& [key, value] = *IPRewrite().begin();
  const std::size_t colon = key.find(':');
  GameInfo game;
  game.RemoteAddr = *net::IPv4::Parse(key.substr(0, colon));
  game.RemotePort = std::stoi(key.substr(colon + 1));
  auto [addr, port] = game.Remote();
  EXPECT_EQ(addr.String() + ":" + std::to_string(port), value);

  game.RemotePort = 1;  // no row for this port
  EXPECT_EQ(game.Remote(), std::make_pair(game.RemoteAddr, 1));
}

}  // namespace
}  // namespace orvalis
