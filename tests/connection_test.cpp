// The connection proxy through real loopback sockets, between the fake game
// client and the fake game host. Time runs on a ManualClock; the remote read
// deadline is shortened through the options.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "connection/rtt_history.h"
#include "connection/reqjoin.h"
#include "peers/peers.h"
#include "platform/log.h"
#include "protocol/packets.h"
#include "support/succeeded.h"
#include "support/log_capture.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using peers::FakeGameClient;
using peers::FakeGameHost;
using peers::FakeGameHostOptions;
using peers::HostSession;

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) append(out, p);
  return out;
}
Bytes le32(std::uint32_t v) {
  auto a = littleEndianUint32(v);
  return Bytes(a.begin(), a.end());
}
Bytes text(std::string_view s) { return toBytes(s); }
// Takes the packet by value and writes its size into bytes 2 and 3, so literals elsewhere leave
// those two as 0. For example {0xF7, 0x44, 0, 0} comes back with length 4.
Bytes framed(Bytes p) {
  setPacketLength(p);
  return p;
}
// The four-iterator form of equal compares the lengths too, so a longer packet that merely starts
// with the EmptyAction bytes does not match.
bool isEmptyAction(ByteView p) { return std::equal(p.begin(), p.end(), EmptyAction.begin(), EmptyAction.end()); }

using testing::LogCapture;

constexpr std::uint32_t kUid = 42;
// Four different bytes, so a swapped byte order would show. In decimal it is 16909060, the number
// the handshake test looks for in the log.
constexpr std::uint32_t kHostCounter = 0x01020304;
constexpr std::int64_t kSessionKey = -0x123456789ABCLL;  // negative and wider than 32 bits

// One game client joined through a Connection to one fake game host.
class Rig {
 public:
  explicit Rig(FakeGameHostOptions hostOptions = {}) : host(hostOptions) {
    EXPECT_TRUE(Succeeded(host.Start()));
    game.Gamename = "My Game";
    game.UID = kUid;
    game.RemoteAddr = net::kLoopback;
    game.RemotePort = host.Port();
    game.HostCounter = kHostCounter;
    options.clock = &clock;
    options.tasks = &tasks;
    options.remoteReadTimeout = 2s;
    // Nothing listens there: a spoofcheck that is not awaited fails at once.
    options.connectBaseURL = "http://127.0.0.1:1";
    // Its own, so that each case's refusal is among the first lines.
    options.refusals = std::make_shared<JoinRefusalLog>(clock);
  }
  ~Rig() { Finish(); }

  // Connects the client through a new Connection; the client has sent
  // nothing yet.
  void Open(std::string username = "alice", std::int64_t sessionKey = kSessionKey) {
    // Port 0 lets the system choose a free port, which the client then reads from the listener.
    // Connecting before accepting works on one thread because the system completes the connection
    // into the listen queue. A failed ASSERT in here only leaves this function, and the test that
    // called it goes on.
    auto listening = net::TcpListener::Listen(net::kLoopback, 0);
    ASSERT_TRUE(Succeeded(listening));
    auto& listener = *listening;
    ASSERT_TRUE(Succeeded(client.Connect(listener->Port())));
    auto accepted = listener->Accept();
    ASSERT_TRUE(Succeeded(accepted));
    // A snapshot of the game, kept alive by the lookup function below. Changes to rig.game after
    // this point do not reach the Connection.
    auto record = std::make_shared<const GameInfo>(game);
    auto c = NewConnection(
        [record](std::uint32_t uid) -> std::shared_ptr<const GameInfo> {
          // A null result stands for a game that is no longer listed. With the rig's game at uid
          // 42, a request for 77 takes this path.
          return uid == record->UID ? record : nullptr;
        },
        *accepted, std::move(username), sessionKey, options);
    // Only a weak pointer is kept, and the strong one ends with this function. From then on the
    // Connection lives through its own tasks, which is what lets Finish detect their end by the
    // pointer expiring.
    conn = c;
  }

  // Open, join the game and wait for the host to see the join.
  void Join(std::uint32_t entryKey = 1) {
    Open();
    client.SendReqJoin("alice", kUid, entryKey);
    session = host.WaitForJoin();
    ASSERT_TRUE(session) << "the game host saw no join";
  }

  // Join, seat the player, agree on disconnect protection and play one
  // action, so that a lost connection is reconnected.
  void JoinProtected(std::uint8_t pid = 2) {
    // The order matters. The SLOTINFOJOIN makes the Connection offer GPS_INIT, and the log line
    // shows that the host's answer was handled. Only then is the action sent, because a connection
    // lost while still in the lobby is not reconnected. Waiting until the client holds action 0
    // proves the Connection has processed it before a test cuts the line.
    Join();
    session->Send(peers::buildSlotInfoJoin(pid));
    ASSERT_TRUE(logs.WaitFor("disconnect protection ready"));
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(0)));
    ASSERT_TRUE(client.Received().WaitFor([](const auto& all) {
      return !all.empty() && peers::actionNumberOf(all.back()) == 0u;
    }));
  }

  // Null once the Connection has gone. A caller that keeps the result must drop it before Finish
  // runs, as the weak pointer can't expire while a copy exists. A local declared after the Rig is
  // destroyed first and so meets this.
  std::shared_ptr<Connection> Conn() { return conn.lock(); }

  // Closes everything and checks that every task of the Connection ended,
  // moving time on so that sleeping timers see the close.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    // The locked pointer is confined to this if statement. Were it still held during the loop
    // below, the Connection would never expire and the check would fail.
    if (auto c = conn.lock()) c->Close();
    client.Close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!conn.expired() && std::chrono::steady_clock::now() < deadline) {
      // Time is moved on again and again rather than once, since a task may start a sleep just
      // after an advance. Each step of 3 s is longer than the 2 s pause between reconnect attempts
      // and the 1 s spoofcheck delay. The deadline of the loop itself is real time.
      clock.Advance(3s);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(conn.expired()) << "a task of the Connection outlived Close";
    host.Stop();
  }

  // Client packets that are not chat lines or injected empty actions.
  std::vector<Bytes> ClientGamePackets() {
    std::vector<Bytes> out;
    for (auto& p : client.Received().All()) {
      if (!isPacket(p, kGameHeader, game::kChatFromHost) && !isEmptyAction(p)) out.push_back(p);
    }
    return out;
  }

  std::vector<Bytes> ChatLines() {
    std::vector<Bytes> out;
    for (auto& p : client.Received().All()) {
      if (isPacket(p, kGameHeader, game::kChatFromHost)) out.push_back(p);
    }
    return out;
  }

  // Searches the raw bytes of each chat packet for the text, and looks at everything received
  // since the start. A message that already arrived once therefore satisfies a later wait for the
  // same text immediately.
  bool WaitForChat(std::string_view message, std::chrono::milliseconds limit = 5s) {
    return client.Received().WaitFor(
        [&](const auto& all) {
          for (const auto& p : all) {
            if (isPacket(p, kGameHeader, game::kChatFromHost) &&
                toString(p).find(message) != std::string::npos)
              return true;
          }
          return false;
        },
        limit);
  }

  // Members are destroyed in reverse order, so being declared first keeps the log capture in place
  // until the tasks, the host and the client are gone.
  LogCapture logs;
  ManualClock clock;
  // The Connection's owner, as a Host would be; after the clock that its
  // tasks sleep on, so that it goes first.
  tasks::TaskGroup tasks;
  FakeGameHost host;
  GameInfo game;
  ConnectionOptions options;
  FakeGameClient client;
  std::weak_ptr<Connection> conn;
  std::shared_ptr<HostSession> session;

 private:
  bool finished_ = false;
};

// A host that agrees to disconnect protection. The number of empty actions also sets the reconnect
// time the tests expect, one minute more than the count: 2 gives 180 seconds and 0 gives 60. With
// ackEvery at 3 the host acknowledges every third packet, and 0 is used where a test sends the
// acknowledgements itself.
FakeGameHostOptions protectedHost(std::uint8_t numEmptyActions = 2, int ackEvery = 1) {
  FakeGameHostOptions o;
  o.gps = true;
  o.numEmptyActions = numEmptyActions;
  o.ackEvery = ackEvery;
  return o;
}

// ------------------------------------------------------------ handshake

// A REQJOIN with the client fields of a real one around the name.
Bytes reqJoin(std::uint32_t uid, std::uint32_t entryKey, std::string_view name, bool zero = true,
              bool tail = true) {
  // The game id is at offset 4, the entry key at 8, seven client bytes at 12 and the name at 19.
  // Leaving out the zero byte and the tail makes a packet that ends with the last letter of the
  // name.
  Bytes p = cat({Bytes{0xF7, 0x1E, 0, 0}, le32(uid), le32(entryKey), Bytes{0x00, 0xE0, 0x17},
                 le32(0xA1B2C3D4), text(name)});
  if (zero) p.push_back(0);
  if (tail) append(p, Bytes{9, 8, 7, 6, 0xE0, 0x17, 127, 0, 0, 1});
  return framed(p);
}

// A REQJOIN of the largest size a length field frames, with the given name.
Bytes reqJoinAtLimit(std::string_view name) {
  Bytes p = reqJoin(kUid, 0, name);
  // The padding goes behind the name, its zero byte and the tail, so the name still parses
  // normally. 0xFFFF is the largest value the two length bytes can hold.
  p.resize(0xFFFF, 0x5A);
  return framed(p);
}

TEST(ConnectionHandshake, RewritesTheJoinRequest) {
  // The cast keeps the low half of the negative key: -0x123456789ABC becomes 0xA9876544, which is
  // sent as the bytes 44 65 87 A9.
  const Bytes low32Key = le32(static_cast<std::uint32_t>(kSessionKey));
  const Bytes clientFields = cat({Bytes{0x00, 0xE0, 0x17}, le32(0xA1B2C3D4)});
  const Bytes tail = {9, 8, 7, 6, 0xE0, 0x17, 127, 0, 0, 1};
  struct Case {
    const char* what;
    bool useSessionKey;
    Bytes request;
    Bytes expected;
    const char* counterLog;
  };
  // In each expected packet the game id at offset 4 has been replaced by a host counter: the
  // game's own one for entry key 0, otherwise the default, whose bytes are 0, 0, 0, 0xF0. The
  // account name replaces the client's unless the two differ in case only. A request that stops
  // right after the entry key gets one zero byte before the name, giving 12 + 1 + 5 + 1 = 19
  // bytes.
  const Case cases[] = {
      {"entry key 0, own key, name differing in case only: host counter, key and name kept",
       false, reqJoin(kUid, 0, "ALICE"),
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, le32(kHostCounter), le32(0), clientFields,
                   text("ALICE"), Bytes{0}, tail})),
       "[conn] using hostcounter=16909060"},
      {"entry key set, session key used: default counter, low 32 bits of the key, account name "
       "replaces a longer one",
       true, reqJoin(kUid, 0x55667788, "somebody_else"),
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, Bytes{0, 0, 0, 0xF0}, low32Key, clientFields,
                   text("alice"), Bytes{0}, tail})),
       "[conn] using default host counter"},
      {"entry key 0 with session key: game's counter and the session key; shorter name grows",
       true, reqJoin(kUid, 0, "bo"),
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, le32(kHostCounter), low32Key, clientFields,
                   text("alice"), Bytes{0}, tail})),
       "[conn] using hostcounter=16909060"},
      {"exactly 8 bytes after the header", false, framed(cat({Bytes{0xF7, 0x1E, 0, 0}, le32(kUid), le32(7)})),
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, Bytes{0, 0, 0, 0xF0}, le32(7), Bytes{0}, text("alice"),
                   Bytes{0}})),
       "[conn] using default host counter"},
      {"name without its zero byte ends the packet", false, reqJoin(kUid, 7, "Alice", false, false),
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, Bytes{0, 0, 0, 0xF0}, le32(7), clientFields,
                   text("Alice"), Bytes{0}})),
       "[conn] using default host counter"},
      {"packet ending inside the client fields", false,
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, le32(kUid), le32(7), Bytes{0x33, 0xE0, 0x17, 0xAA}})),
       framed(cat({Bytes{0xF7, 0x1E, 0, 0}, Bytes{0, 0, 0, 0xF0}, le32(7),
                   Bytes{0x33, 0xE0, 0x17, 0xAA}, text("alice"), Bytes{0}})),
       "[conn] using default host counter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Has to be set before Open, which takes its copy of the game.
    rig.game.UseSessionKey = c.useSessionKey;
    rig.Open();
    rig.client.Send(c.request);
    auto session = rig.host.WaitForJoin();
    ASSERT_TRUE(session);
    // Compared as hex text, so that a failure prints both packets in readable form.
    EXPECT_EQ(toHex(session->ReqJoin()), toHex(c.expected));
    ASSERT_TRUE(rig.logs.WaitFor("[conn] user requesting 42, local username="));
    EXPECT_EQ(rig.logs.Count(c.counterLog), 1);
    EXPECT_EQ(rig.logs.Count("session key"), c.useSessionKey ? 1 : 0);
    // The key must not show up in any log line, neither as the full signed number nor as the
    // unsigned low 32 bits that go into the packet. The log may only mention that a session key
    // was used, once.
    for (const auto& line : rig.logs.Lines()) {
      EXPECT_EQ(line.find(std::to_string(kSessionKey)), std::string::npos) << line;
      EXPECT_EQ(line.find(std::to_string(static_cast<std::uint32_t>(kSessionKey))), std::string::npos)
          << line;
    }
  }
}

// Any REQJOIN long enough to name a game rewrites without stepping outside
// the packet: a framed packet with the right fields and the rest intact.
TEST(ConnectionHandshake, RewriteOfRandomRequestsStaysFramed) {
  // A fixed seed makes every run try the same 20000 packets, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Sizes run from 12 to 51. Twelve bytes is the least that holds the header, the game id and
    // the entry key, so shorter requests are outside this test.
    Bytes in(12 + rng() % 40);
    // Forcing about a quarter of the bytes to zero puts the name's end in many places, including
    // right at its start, and still leaves packets with no zero byte. It also makes all four entry
    // key bytes zero in roughly 80 of the 20000 rounds, so both host counters are exercised.
    for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    in[0] = 0xF7;
    in[1] = 0x1E;
    setPacketLength(in);
    ASSERT_TRUE(reqJoinGameId(in));
    const bool useKey = rng() % 2;
    const ReqJoinRewrite out = rewriteReqJoin(in, kHostCounter, useKey, "alice", kSessionKey);
    const Bytes& o = out.packet;
    // The shortest result comes from a 12 or 13 byte request: 13 bytes before the name, the five
    // letters of alice and the closing zero byte, 19 in total.
    ASSERT_GE(o.size(), 14u + 5u);
    EXPECT_EQ(readUint16LE(&o[2]), o.size());
    const std::uint32_t entryKey = readUint32LE(&in[8]);
    EXPECT_EQ(readUint32LE(&o[4]), entryKey != 0 ? kDefaultHostCounter : kHostCounter);
    EXPECT_EQ(readUint32LE(&o[8]), useKey ? static_cast<std::uint32_t>(kSessionKey) : entryKey);
    // What follows the name's zero byte is copied unchanged.
    const std::size_t nameAt = std::min<std::size_t>(in.size(), 19);
    // The name is looked for at offset 19, or at the end of the packet if that comes sooner. A 15
    // byte request thus has an empty name and nothing after it.
    auto zero = std::find(in.begin() + static_cast<long>(nameAt), in.end(), 0);
    // Without a zero byte the name runs to the end and no rest remains. The last check below then
    // demands that the rewrite closed the name itself, with a zero as the final byte.
    const std::size_t restLen = zero == in.end() ? 0 : static_cast<std::size_t>(in.end() - zero - 1);
    EXPECT_TRUE(std::equal(in.end() - static_cast<long>(restLen), in.end(), o.end() - static_cast<long>(restLen)));
    EXPECT_EQ(o[o.size() - restLen - 1], 0);
  }
}

TEST(ConnectionHandshake, FailuresCloseTheClientAndNeverReachTheHost) {
  std::uint16_t refusedPort;
  {
    auto l = net::TcpListener::Listen(net::kLoopback, 0);
    ASSERT_TRUE(Succeeded(l));
    refusedPort = (*l)->Port();
  }
  struct Case {
    const char* what;
    Bytes first;  // empty: the client closes without a word
    bool hostDown;
    std::string log;
  };
  const Bytes webRequest = text("GET / HTTP/1.1\r\nHost: 127.0.0.1:7112\r\n\r\n");
  const Case cases[] = {
      {"not a REQJOIN", framed({0xF7, 0x1F, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), false,
       "[conn] error: expected REQJOIN but got 247, 31"},
      {"wrong header byte", framed({0xF8, 0x1E, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), false,
       "[conn] error: expected REQJOIN but got 248, 30"},
      {"7 bytes after the header", framed(cat({Bytes{0xF7, 0x1E, 0, 0}, le32(kUid), Bytes{1, 2, 3}})),
       false, "[conn] error: bad REQJOIN packet"},
      // Judged on the first 4 bytes alone: nothing that follows is awaited.
      {"a web page's request", webRequest, false, "[conn] error: expected REQJOIN but got 71, 69"},
      {"only the head of another packet", Bytes{0xF7, 0x30, 0xFF, 0xFF}, false,
       "[conn] error: expected REQJOIN but got 247, 48"},
      {"only a REQJOIN head too short for the game id", Bytes{0xF7, 0x1E, 11, 0}, false,
       "[conn] error: bad REQJOIN packet"},
      {"only a REQJOIN head shorter than its frame", Bytes{0xF7, 0x1E, 3, 0}, false,
       "[conn] error: bad REQJOIN packet"},
      {"game no longer listed", reqJoin(77, 0, "alice"), false, "[conn] error: invalid game 77 requested"},
      {"rewrite past the length limit", reqJoinAtLimit("al"), false, "[conn] error: bad REQJOIN packet"},
      {"game host refuses", reqJoin(kUid, 0, "alice"), true,
       "[conn] error connecting to remote: dial tcp 127.0.0.1:" + std::to_string(refusedPort) + ": "},
      {"client closes first", {}, false, "[conn] error reading local: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.hostDown) rig.game.RemotePort = refusedPort;
    rig.Open();
    if (c.first.empty()) {
      rig.client.Close();
    } else {
      rig.client.Send(c.first);
      // Well inside the join request's 10 s: nothing here is waited out.
      EXPECT_TRUE(rig.client.WaitEnded(2s)) << "the client's connection stayed open";
    }
    EXPECT_TRUE(rig.logs.WaitFor(c.log)) << c.log;
    rig.Finish();
    EXPECT_EQ(rig.host.Accepted(), 0);
  }
}

// The first 4 bytes decide whether a join request may follow: the game
// packet header, the REQJOIN id, and a length that holds at least the game
// id and entry key (any longer one may be a REQJOIN).
TEST(ConnectionHandshake, TheHeadOfTheFirstPacketDecides) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    JoinHead want;
  };
  constexpr Case kCases[] = {
      {{0xF7, 0x1E, 12, 0}, JoinHead::kReqJoin},   {{0xF7, 0x1E, 0x2F, 0}, JoinHead::kReqJoin},
      {{0xF7, 0x1E, 0xFF, 0xFF}, JoinHead::kReqJoin}, {{0xF7, 0x1E, 11, 0}, JoinHead::kBadSize},
      {{0xF7, 0x1E, 0, 0}, JoinHead::kBadSize},     {{0xF8, 0x1E, 12, 0}, JoinHead::kNotReqJoin},
      {{0xF7, 0x1F, 12, 0}, JoinHead::kNotReqJoin}, {{'G', 'E', 'T', ' '}, JoinHead::kNotReqJoin},
      {{0x1E, 0xF7, 12, 0}, JoinHead::kNotReqJoin},
  };
  for (const auto& [head, want] : kCases) {
    EXPECT_EQ(classifyJoinHead(ByteView(head.data(), head.size())), want) << toHex(ByteView(head.data(), 4));
  }
}

// A request at the length limit whose name the rewrite would lengthen can't
// be framed: it is refused. Keeping or shortening the name still fits.
TEST(ConnectionHandshake, RewriteAtTheLengthLimit) {
  struct Case {
    std::string_view name;
    bool fits;
  };
  // From 65535 bytes, replacing "al" by "alice" would need 65538, so the result is an empty
  // packet, which is how rewriteReqJoin reports a refusal. "ALICE" is kept at the same size, and
  // "alice2" shrinks to 65534.
  for (const Case& c : {Case{"al", false}, Case{"ALICE", true}, Case{"alice2", true}}) {
    SCOPED_TRACE(c.name);
    const ReqJoinRewrite out = rewriteReqJoin(reqJoinAtLimit(c.name), kHostCounter, false, "alice", kSessionKey);
    ASSERT_EQ(out.packet.empty(), !c.fits);
    if (c.fits) {
      EXPECT_EQ(readUint16LE(&out.packet[2]), out.packet.size());
    }
  }
}

// --------------------------------------------------------------- relay

TEST(ConnectionRelay, ForwardsBothWaysAndDropsForeignHostPackets) {
  Rig rig;
  rig.Join();
  // The middle packet has the foreign header 0xF9. From the client it is passed on like the rest,
  // while the same header coming from the host is dropped further down.
  const Bytes fromClient[] = {framed({0xF7, 0x26, 0, 0, 1, 2, 3}), framed({0xF9, 0x01, 0, 0, 9}),
                              framed({0xF7, 0x44, 0, 0})};
  for (const auto& p : fromClient) rig.client.Send(p);
  ASSERT_TRUE(rig.session->Received().WaitForSize(3));
  EXPECT_EQ(rig.session->Received().All(), std::vector<Bytes>(std::begin(fromClient), std::end(fromClient)));

  const Bytes first = peers::buildNumbered(0x30, 1);
  const Bytes last = peers::buildNumbered(0x31, 2);
  rig.session->Send(first);
  rig.session->SendRaw(framed({0xF9, 0x01, 0, 0, 1, 2}));  // foreign header
  rig.session->SendRaw(framed({0xF8, 0x07, 0, 0, 1}));     // protection packet of no known kind
  rig.session->SendRaw(framed({0xF8, 0x03, 0, 0, 1, 0, 0, 0, 0}));  // GPS_ACK of the wrong length
  rig.session->Send(last);
  // Packets are relayed in order, so once the last one has arrived the three before it have been
  // dealt with. The short sleep gives a packet that was forwarded by mistake time to appear before
  // the exact comparison.
  ASSERT_TRUE(rig.client.Received().WaitForSize(2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.client.Received().All(), (std::vector<Bytes>{first, last}));
  // Without the host's GPS_INIT nothing is acknowledged.
  EXPECT_EQ(rig.session->ReceivedGps().Size(), 0u);
}

TEST(ConnectionRelay, LearnsPidAndWritesChatInLobbyAndGameForms) {
  Rig rig;
  rig.Join();
  auto conn = rig.Conn();
  ASSERT_TRUE(conn);
  // Takes the running total of chat lines expected so far, because the client's record keeps all
  // of them, and returns the newest. If none came it returns an empty packet, which fails the
  // caller's comparison instead of reading from an empty list.
  auto lastChat = [&](std::size_t n) {
    EXPECT_TRUE(rig.client.Received().WaitFor([&](const auto& all) {
      return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Bytes& p) {
               return isPacket(p, kGameHeader, game::kChatFromHost);
             })) >= n;
    }));
    auto chats = rig.ChatLines();
    return chats.empty() ? Bytes{} : chats.back();
  };
  // Matches the whole packet anywhere in the record, so each packet passed in has to differ from
  // those sent before it.
  auto forwarded = [&](const Bytes& p) {
    rig.session->Send(p);
    EXPECT_TRUE(rig.client.Received().WaitFor([&](const auto& all) {
      return std::find(all.begin(), all.end(), p) != all.end();
    }));
  };

  conn->sendLocalChat("hi");
  // Before any player id is known both id bytes are 0. The length is 11: eight bytes up to and
  // including 0x10, two letters and the closing zero.
  EXPECT_EQ(lastChat(1), (Bytes{0xF7, 0x0F, 11, 0, 1, 0, 0, 0x10, 'h', 'i', 0}));

  // Too short to hold an id: forwarded, id unchanged, GPS_INIT still offered.
  forwarded(framed({0xF7, 0x04, 0, 0, 3}));
  // The table starts at offset 6 and takes 5 bytes, so the id would be at offset 11, exactly one
  // past the end of this 11 byte packet.
  forwarded(framed({0xF7, 0x04, 0, 0, 5, 0, 1, 2, 3, 4, 5}));  // table of 5 bytes, id missing
  forwarded(peers::buildSlotInfoJoin(4));
  EXPECT_TRUE(rig.logs.WaitFor("found pid=4"));
  EXPECT_EQ(rig.logs.Count("found pid="), 1);
  // One GPS_INIT for each of the three SLOTINFOJOIN packets, the two without an id included.
  ASSERT_TRUE(rig.session->ReceivedGps().WaitForSize(3));
  for (const auto& p : rig.session->ReceivedGps().All()) EXPECT_EQ(p, buildGpsInit());

  conn->sendLocalChat("hi");
  EXPECT_EQ(lastChat(2), (Bytes{0xF7, 0x0F, 11, 0, 1, 4, 4, 0x10, 'h', 'i', 0}));

  forwarded(peers::buildCountdownEnd());
  EXPECT_EQ(rig.logs.Count("[conn] game started!"), 1);
  conn->sendLocalChat("go");
  // After the countdown ends, 0x20 takes the place of 0x10 and four zero bytes come before the
  // text, which makes the two-letter message 15 bytes long instead of 11.
  EXPECT_EQ(lastChat(3), (Bytes{0xF7, 0x0F, 15, 0, 1, 4, 4, 0x20, 0, 0, 0, 0, 'g', 'o', 0}));
}

TEST(ConnectionRelay, LeaveGameReachesTheHostOnce) {
  const Bytes clientLeave = buildLeaveGame(7);
  struct Case {
    const char* what;
    bool clientLeaves;
    Bytes expectedLeave;
  };
  // The two leave packets carry different reasons, 7 from the player and 100 from the Connection
  // itself, so the test can tell who sent the one that arrived.
  const Case cases[] = {
      {"player leaves, then the client closes", true, clientLeave},
      {"Close from several threads at once", false, buildLeaveGame(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.Join();
    if (c.clientLeaves) {
      rig.client.Send(clientLeave);
      // The client may only close after this line is logged. By then the Connection knows the
      // player left and must not add a leave packet of its own.
      EXPECT_TRUE(rig.logs.WaitFor("[conn] local left the game"));
      ASSERT_TRUE(rig.session->Received().WaitForSize(1));
      rig.client.Close();
    } else {
      auto conn = rig.Conn();
      ASSERT_TRUE(conn);
      std::vector<std::thread> closers;
      // Four threads calling Close twice each make eight calls that race with one another, and
      // still only one leave packet may go out.
      for (int i = 0; i < 4; ++i) closers.emplace_back([conn] { conn->Close(); conn->Close(); });
      for (auto& t : closers) t.join();
      EXPECT_TRUE(rig.client.WaitEnded());
    }
    // Once the host's side has ended nothing more can arrive, so the count below is final.
    ASSERT_TRUE(rig.session->WaitEnded());
    int leaves = 0;
    for (const auto& p : rig.session->Received().All()) {
      if (isPacket(p, kGameHeader, game::kLeaveGame)) {
        ++leaves;
        EXPECT_EQ(p, c.expectedLeave);
      }
    }
    EXPECT_EQ(leaves, 1);
  }
}

TEST(ConnectionRelay, SilentOrLostHostEndsTheConnectionWithoutReconnect) {
  struct Case {
    const char* what;
    bool protectedHost;
    bool playAction;
    bool playerLeft;
    bool cut;  // else: the host stays silent past the deadline
    const char* log;
  };
  // A reconnect needs three things at once: agreed protection, at least one action played and a
  // player who has not left. Each row lacks at least one of them. The last row has the first two
  // and fails only on the third.
  const Case cases[] = {
      {"silent host", false, false, false, false, "[conn] error reading remote: i/o timeout"},
      // A cut shows as EOF or as a reset, depending on what was in flight.
      {"host gone, no protection", false, true, false, true, "[conn] error reading remote: "},
      {"protected, still in the lobby", true, false, false, true, "[conn] error reading remote: "},
      {"protected, player has left", true, true, true, true, "[conn] error reading remote: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.protectedHost ? protectedHost() : FakeGameHostOptions{});
    rig.options.remoteReadTimeout = 200ms;
    rig.Join();
    rig.session->Send(peers::buildSlotInfoJoin(1));
    if (c.protectedHost) {
      ASSERT_TRUE(rig.logs.WaitFor("disconnect protection ready"));
    }
    if (c.playAction) rig.session->Send(peers::buildIncomingAction({}));
    if (c.playerLeft) {
      rig.client.Send(buildLeaveGame(7));
      ASSERT_TRUE(rig.session->Received().WaitForSize(1));
    }
    if (c.cut) {
      // Waits until the client has the packet that decides the case, the action if one is played
      // and the SLOTINFOJOIN otherwise. Cutting earlier could lose it, and the row would then test
      // a different state.
      ASSERT_TRUE(rig.client.Received().WaitFor([&](const auto& all) {
        return std::any_of(all.begin(), all.end(), [&](const Bytes& p) {
          return isPacket(p, kGameHeader, c.playAction ? game::kIncomingAction : game::kSlotInfoJoin);
        });
      }));
      rig.session->Cut();
    }
    EXPECT_TRUE(rig.logs.WaitFor(c.log));
    EXPECT_TRUE(rig.client.WaitEnded());
    EXPECT_TRUE(rig.logs.WaitFor("[conn] error reading local: "));
    EXPECT_EQ(rig.logs.Count("attempting gproxy++ reconnection"), 0);
    // After this no task is left, so the checks on reconnects and on the leave packet can't be
    // overtaken. With the host itself lost, no leave packet with reason 100 is expected there.
    rig.Finish();
    EXPECT_EQ(rig.session->Reconnects(), 0);
    for (const auto& p : rig.session->Received().All()) EXPECT_NE(p, buildLeaveGame(100));
  }
}

// ----------------------------------------------------------- spoofcheck

TEST(ConnectionSpoofcheck, PostedOneSecondAfterEachSlotInfoJoinOnlyForEntryKeyZero) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> posts;
  server.Post("/spoofcheck", [&](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> fields;
    for (const auto& [k, v] : req.params) fields[k] = v;
    // The handler runs on the server's threads while the test reads the same list, so both sides
    // take this lock.
    std::lock_guard lock(mu);
    posts.push_back(fields);
    res.set_content("{}", "application/json");
  });
  // Binding before the serving thread starts gives the test the port number it needs for the base
  // URL.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  auto postCount = [&] {
    std::lock_guard lock(mu);
    return posts.size();
  };

  for (std::uint32_t entryKey : {0u, 99u}) {
    SCOPED_TRACE("entry key " + std::to_string(entryKey));
    {
      std::lock_guard lock(mu);
      posts.clear();
    }
    Rig rig;
    rig.options.connectBaseURL = "http://127.0.0.1:" + std::to_string(port);
    rig.Join(entryKey);
    // With the timer known to be asleep, the number of sleepers tells whether a spoofcheck is
    // pending: 2 if there is one, 1 if not.
    ASSERT_TRUE(rig.clock.WaitForSleepers(1));  // the empty-action timer
    for (int round = 1; round <= 2; ++round) {
      rig.session->Send(peers::buildSlotInfoJoin(3));
      ASSERT_TRUE(rig.session->ReceivedGps().WaitForSize(static_cast<std::size_t>(round)));
      if (entryKey == 0) {
        // The spoofcheck must be asleep before the clock moves. If it began its delay after the
        // advance, the second would count from the later time and the post would not come.
        ASSERT_TRUE(rig.clock.WaitForSleepers(2));
        EXPECT_EQ(postCount(), static_cast<std::size_t>(round - 1)) << "posted before the second passed";
      } else {
        std::this_thread::sleep_for(30ms);
        // The absence of a task can't be waited for, so the test gives it 30 ms of real time to
        // show up and then counts.
        EXPECT_EQ(rig.clock.Sleepers(), 1) << "a spoofcheck task was started";
      }
      rig.clock.Advance(1s);
      if (entryKey == 0) {
        ASSERT_TRUE(rig.logs.WaitFor("[conn] requesting spoofcheck alice -> My Game", round));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The post travels over real sockets, so it is polled in real time after the manual clock
        // has released it.
        while (postCount() < static_cast<std::size_t>(round) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(2ms);
        ASSERT_EQ(postCount(), static_cast<std::size_t>(round));
      }
    }
    if (entryKey == 0) {
      std::lock_guard lock(mu);
      // The form carries the whole signed key, -20015998343868, whereas the join request has room
      // for its low 32 bits only.
      const std::map<std::string, std::string> expected = {
          {"gamename", "My Game"}, {"sessionkey", std::to_string(kSessionKey)}, {"username", "alice"}};
      EXPECT_EQ(posts.back(), expected);
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(postCount(), 0u);
      EXPECT_EQ(rig.logs.Count("requesting spoofcheck"), 0);
    }
  }
  server.stop();
  serving.join();
}

TEST(ConnectionSpoofcheck, ABurstOfSlotInfoJoinsMakesOneTaskAndOnePost) {
  httplib::Server server;
  std::atomic<int> posts{0};
  server.Post("/spoofcheck", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  Rig rig;
  rig.options.connectBaseURL = "http://127.0.0.1:" + std::to_string(port);
  rig.Join(0);
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));  // the empty-action timer
  constexpr std::size_t kBurst = 500;
  for (std::size_t i = 0; i < kBurst; ++i) rig.session->Send(peers::buildSlotInfoJoin(3));
  // Every one is still relayed and answered.
  ASSERT_TRUE(rig.session->ReceivedGps().WaitForSize(kBurst, 10s));
  ASSERT_TRUE(rig.client.Received().WaitForSize(kBurst, 10s));
  std::this_thread::sleep_for(50ms);
  // While one spoofcheck is waiting out its delay, further SLOTINFOJOIN packets start no other.
  // Without that rule 500 tasks would be asleep here.
  EXPECT_EQ(rig.clock.Sleepers(), 2) << "one spoofcheck task besides the timer";
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.logs.WaitFor("[conn] requesting spoofcheck"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (posts < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The loop above stops at the first post. This extra wait lets a second one arrive, if there
  // were any, before the exact count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(rig.logs.Count("requesting spoofcheck"), 1);

  // Once it is done, a later SLOTINFOJOIN asks again.
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.session->Send(peers::buildSlotInfoJoin(3));
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.logs.WaitFor("[conn] requesting spoofcheck", 2));
  // Ends the Connection's tasks, including a post that may still be under way, before the server
  // they talk to is stopped.
  rig.Finish();
  server.stop();
  serving.join();
}

// ------------------------------------------------------------ the status

// The status lists a connection only once its first 4 bytes could open a
// join request: a web page's request or a connection that closes unheard
// takes none of its places, a join request's does, while it waits and once
// it has ended.
TEST(ConnectionStatus, OnlyWhatCouldOpenAJoinRequestIsListed) {
  using State = ConnectionStatus::State;
  struct Case {
    const char* what;
    Bytes first;         // empty: the client closes without a word
    bool listed;
    std::string reason;  // of the ended entry, when listed
  };
  const Case cases[] = {
      {"a web page's request", text("GET / HTTP/1.1\r\nHost: 127.0.0.1:7112\r\n\r\n"), false, ""},
      {"noise", Bytes{0x16, 0x03, 0x01, 0x02}, false, ""},
      {"closed unheard", {}, false, ""},
      {"a join request for a game not listed", reqJoin(4711, 0, "alice"), true, "error: invalid game 4711 requested"},
      {"only the head of a join request", Bytes{0xF7, 0x1E, 40, 0}, true, "closed"},
  };
  auto since = [](std::chrono::system_clock::time_point from) {
    std::vector<ConnectionStatus> out;
    for (auto& s : ConnectionStatuses()) {
      if (s.state == State::kWaitingForJoin || s.since >= from) out.push_back(s);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::system_clock::now();
    Rig rig;
    rig.Open();
    if (c.first.empty()) {
      rig.client.Close();
    } else {
      rig.client.Send(c.first);
    }
    if (c.reason == "closed") {
      // Still waiting for the rest: listed as waiting, then as ended.
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (since(start).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      const auto waiting = since(start);
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(waiting[0].state, State::kWaitingForJoin);
      rig.Finish();
    } else {
      EXPECT_TRUE(rig.client.WaitEnded(2s));
      rig.Finish();
    }
    const auto listed = since(start);
    if (!c.listed) {
      EXPECT_TRUE(listed.empty()) << listed.front().reason;
      continue;
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, State::kEnded);
    EXPECT_EQ(listed[0].reason, c.reason);
  }
}

// ------------------------------------------------------ idle join connections

// Past the cap, the connection that has waited longest is closed to make
// room, never the newest: a game client that joins amid idle connections
// gets its answer.
TEST(ConnectionJoin, IdleConnectionsPastTheCapCloseTheOldestAndTimeOut) {
  LogCapture logs;
  auto listening = net::TcpListener::Listen(net::kLoopback, 0);
  ASSERT_TRUE(Succeeded(listening));
  auto& listener = *listening;
  ConnectionOptions options;
  options.connectBaseURL = "http://127.0.0.1:1";
  options.refusals = std::make_shared<JoinRefusalLog>();
  auto noGame = [](std::uint32_t) -> std::shared_ptr<const GameInfo> { return nullptr; };
  auto take = [&] {
    auto accepted = listener->Accept();
    ASSERT_TRUE(Succeeded(accepted));
    NewConnection(noGame, *accepted, "alice", kSessionKey, options);
  };
  // More than may wait at once; none sends a byte.
  constexpr int kCap = 64;
  constexpr int kIdle = 80;
  std::vector<std::unique_ptr<FakeGameClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<FakeGameClient>());
    ASSERT_TRUE(Succeeded(idle.back()->Connect(listener->Port())));
    take();
  }
  const auto start = std::chrono::steady_clock::now();
  // The oldest are closed at once...
  for (int i = 0; i < kIdle - kCap; ++i) ASSERT_TRUE(idle[i]->WaitEnded(2s)) << "connection " << i;
  std::this_thread::sleep_for(100ms);
  for (int i = kIdle - kCap; i < kIdle; ++i) EXPECT_FALSE(idle[i]->Ended()) << "connection " << i;

  // ...and a join request amid the rest gets its answer, at the cost of the
  // next oldest.
  FakeGameClient late;
  ASSERT_TRUE(Succeeded(late.Connect(listener->Port())));
  take();
  late.SendReqJoin("alice", 9, 0);
  EXPECT_TRUE(logs.WaitFor("[conn] error: invalid game 9 requested"));
  EXPECT_TRUE(idle[kIdle - kCap]->WaitEnded(2s));
  for (int i = kIdle - kCap + 1; i < kIdle; ++i) EXPECT_FALSE(idle[i]->Ended()) << "connection " << i;
  // Each closed one is a line of the same kind: within 10 s only the first
  // few are written (the socket is closed at once; its task writes the line
  // when it wakes).
  EXPECT_TRUE(logs.WaitFor("too many connections waiting for their join request", log::Throttled::kFirstLines, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.Count("too many connections waiting for their join request"), log::Throttled::kFirstLines);

  // The others end after the join request's time limit.
  for (auto& c : idle) EXPECT_TRUE(c->WaitEnded(15s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);
  EXPECT_TRUE(logs.WaitFor("[conn] error reading local: ", log::Throttled::kFirstLines, 2s)) << logs.Joined();

  // Room again: a real join request gets its answer.
  FakeGameClient again;
  ASSERT_TRUE(Succeeded(again.Connect(listener->Port())));
  take();
  again.SendReqJoin("alice", 10, 0);
  EXPECT_TRUE(logs.WaitFor("[conn] error: invalid game 10 requested"));
}

// ------------------------------------------------------------ task owners

// Starts threads like the default, except for the first task of one name.
tasks::Starter failingOnceFor(std::string failing) {
  // The flag sits behind a shared pointer so that copies of this starter use the same one, and it
  // is atomic because tasks may be started from several threads.
  return [failing = std::move(failing), failed = std::make_shared<std::atomic<bool>>(false)](
             std::string_view name, std::function<void()> fn) {
    // The name is compared first, so other tasks leave the flag alone. The exchange returns the
    // old value, which is false just once: the first matching start throws and later ones succeed.
    // The exception is of the type std::thread throws when the system has no thread to give.
    if (name == failing && !failed->exchange(true)) {
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }
    return std::thread(std::move(fn));
  };
}

bool isLeave(const Bytes& p) { return isPacket(p, kGameHeader, game::kLeaveGame); }

TEST(ConnectionTasks, ATaskThatCannotStartClosesOnlyItsConnection) {
  struct Case {
    const char* task;
    bool reachesHost;  // started after the game host was dialled
  };
  const Case cases[] = {{"conn-local", false}, {"conn-remote", true}, {"conn-timer", true}};
  for (const auto& [task, reachesHost] : cases) {
    SCOPED_TRACE(task);
    Rig rig;
    // Declared after the rig and so destroyed before it, while the clock its tasks sleep on still
    // exists.
    tasks::TaskGroup owner(failingOnceFor(task));
    rig.options.tasks = &owner;
    rig.Open();
    rig.client.SendReqJoin("alice", kUid, 1);
    EXPECT_TRUE(rig.client.WaitEnded()) << "the game client's connection stayed open";
    // The task conn-local fails before the host is dialled, so the host must have seen nothing.
    // The other two fail with the host already joined, and it then has to receive exactly one
    // leave packet before its connection ends.
    if (reachesHost) {
      auto session = rig.host.WaitForJoin();
      ASSERT_TRUE(session);
      EXPECT_TRUE(session->WaitEnded()) << "the game host's connection stayed open";
      EXPECT_TRUE(session->Received().WaitFor(
          [](const auto& all) { return std::count_if(all.begin(), all.end(), isLeave) == 1; }))
          << "the game host did not hear the player leave";
    } else {
      EXPECT_EQ(rig.host.Accepted(), 0);
    }
    EXPECT_EQ(rig.logs.Count(std::string("[util] error: cannot start task ") + task + ": "), 1)
        << rig.logs.Joined();

    // The owner goes on: the next Connection it takes is relayed.
    {
      // The same owner is used again. Its starter has used up its one failure, so all tasks of
      // this Connection start.
      Rig next;
      next.options.tasks = &owner;
      next.Join();
      next.session->Send(peers::buildCountdownEnd());
      EXPECT_TRUE(next.client.Received().WaitForPacket(kGameHeader, game::kCountdownEnd));
    }
    // Called here rather than left to the destructor, because the owner is destroyed before the
    // rig and the Connection should end while its owner still exists.
    rig.Finish();
  }
}

TEST(ConnectionTasks, ASpoofcheckThatCannotStartIsSkippedAndTheGameGoesOn) {
  Rig rig;
  tasks::TaskGroup owner(failingOnceFor("conn-spoofcheck"));
  rig.options.tasks = &owner;
  rig.Join(0);  // entry key 0: every SLOTINFOJOIN asks for a spoofcheck
  rig.session->Send(peers::buildSlotInfoJoin(3));
  ASSERT_TRUE(rig.logs.WaitFor("[util] error: cannot start task conn-spoofcheck: "));
  // Moves past the one second delay, so a spoofcheck that had started in spite of the error would
  // make itself known in the log before the count below.
  rig.clock.Advance(1s);

  rig.session->Send(peers::buildCountdownEnd());
  EXPECT_TRUE(rig.client.Received().WaitForPacket(kGameHeader, game::kCountdownEnd));
  const Bytes fromClient = peers::buildIncomingAction(peers::numberedActionBytes(5));
  rig.client.Send(fromClient);
  EXPECT_TRUE(rig.session->Received().WaitFor(
      [&](const auto& all) { return std::find(all.begin(), all.end(), fromClient) != all.end(); }));
  EXPECT_FALSE(rig.client.Ended());
  EXPECT_EQ(rig.logs.Count("requesting spoofcheck"), 0);

  // The skipped one holds up no later one.
  rig.session->Send(peers::buildSlotInfoJoin(3));
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));  // the timer and the spoofcheck's delay
  rig.clock.Advance(1s);
  EXPECT_TRUE(rig.logs.WaitFor("[conn] requesting spoofcheck alice -> My Game"));
}

TEST(ConnectionTasks, TheOwnersStopClosesTheConnectionAndDropsAPendingSpoofcheck) {
  Rig rig;
  rig.Join(0);
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));  // the empty-action timer
  rig.session->Send(peers::buildSlotInfoJoin(3));
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));  // the spoofcheck's delay

  rig.tasks.RequestStop();
  // The clock has not been moved since the stop, so the timer and the pending spoofcheck can't
  // have ended by their time running out. The stop itself has to wake them.
  EXPECT_TRUE(rig.tasks.WaitFor(5s)) << "a task of the Connection outlived its owner's stop";
  EXPECT_TRUE(rig.client.WaitEnded());
  EXPECT_TRUE(rig.session->WaitEnded());
  EXPECT_TRUE(rig.session->Received().WaitFor(
      [](const auto& all) { return std::count_if(all.begin(), all.end(), isLeave) == 1; }));
  // Passes the moment at which the dropped spoofcheck would have been sent.
  rig.clock.Advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.logs.Count("requesting spoofcheck"), 0);
}

// ------------------------------------------------- disconnect protection

TEST(ConnectionProtection, AcknowledgesAndOwesEmptyActions) {
  Rig rig(protectedHost(2));
  rig.Join();
  rig.session->Send(peers::buildSlotInfoJoin(2));
  ASSERT_TRUE(rig.logs.WaitFor("[conn] gproxy handshake complete, disconnect protection ready (num=2)"));
  ASSERT_TRUE(rig.WaitForChat("Disconnect protection ready, with 2 empty actions."));
  EXPECT_EQ(rig.ChatLines().back(),
            framed(cat({Bytes{0xF7, 0x0F, 0, 0, 1, 2, 2, 0x10},
                        text("Disconnect protection ready, with 2 empty actions."), Bytes{0}})));

  const Bytes a1 = peers::buildIncomingAction(peers::numberedActionBytes(1));
  const Bytes a2 = peers::buildIncomingAction2(peers::numberedActionBytes(2));
  const Bytes a3 = peers::buildIncomingAction(peers::numberedActionBytes(3));
  const Bytes a4 = peers::buildIncomingAction(peers::numberedActionBytes(4));
  for (const auto& a : {a1, a2, a3, a4}) rig.session->Send(a);
  const Bytes e(EmptyAction.begin(), EmptyAction.end());
  ASSERT_TRUE(rig.client.Received().WaitFor([&](const auto& all) {
    return std::find(all.begin(), all.end(), a4) != all.end();
  }));
  std::vector<Bytes> got;
  for (const auto& p : rig.client.Received().All()) {
    // The action test is about order, so the chat line and the SLOTINFOJOIN are left out while the
    // injected empty actions stay in.
    if (!isPacket(p, kGameHeader, game::kChatFromHost) && !isPacket(p, kGameHeader, game::kSlotInfoJoin))
      got.push_back(p);
  }
  // Two owed before a1, two before the INCOMING_ACTION2, none before a3
  // (the second action packet settled them), two again before a4.
  EXPECT_EQ(got, (std::vector<Bytes>{e, e, a1, e, e, a2, a3, e, e, a4}));

  // One acknowledgement per game packet once protection is on; the count
  // includes the SLOTINFOJOIN that came before.
  ASSERT_TRUE(rig.session->ReceivedGps().WaitForSize(5));
  auto gpsPackets = rig.session->ReceivedGps().All();
  EXPECT_EQ(gpsPackets[0], buildGpsInit());
  for (std::uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(gpsPackets[i], buildGpsAck(i + 1));
  EXPECT_EQ(rig.session->Unacknowledged(), 0u);
}

TEST(ConnectionProtection, SilenceInjectsEmptyActionsInsideLagScreens) {
  Rig rig(protectedHost(2));
  rig.JoinProtected();
  // The count byte is given separately from the ids, so a packet can claim more entries than it
  // holds. Each entry is five bytes: the id and a 32-bit number.
  auto lagEntry = [](std::initializer_list<std::uint8_t> ids, std::size_t claimed) {
    Bytes p = {0xF7, 0x10, 0, 0, static_cast<std::uint8_t>(claimed)};
    for (auto id : ids) append(p, cat({Bytes{id}, le32(1000)}));
    return framed(p);
  };
  // The set of lagging players develops like this: the first packet makes it 3 and 5, the second
  // changes nothing, 5 is removed, 9 was not in it, the overlong packet is ignored, and the final
  // one adds 6. That leaves 3 and 6.
  rig.session->Send(lagEntry({3, 5, 3}, 3));       // 3 listed twice
  rig.session->Send(lagEntry({7}, 2));             // claims two, holds one: ignored
  rig.session->Send(framed({0xF7, 0x11, 0, 0, 5, 0, 0, 0, 0}));     // 5 stops lagging
  rig.session->Send(framed({0xF7, 0x11, 0, 0, 9, 0, 0, 0, 0}));     // never lagged
  rig.session->Send(framed({0xF7, 0x11, 0, 0, 3, 0, 0, 0, 0, 0}));  // wrong length: ignored
  const Bytes lastLag = lagEntry({6}, 1);
  rig.session->Send(lastLag);
  ASSERT_TRUE(rig.client.Received().WaitFor(
      [&](const auto& all) { return !all.empty() && all.back() == lastLag; }));
  const std::size_t before = rig.client.Received().Size();

  // Nothing happens before a minute of silence.
  auto settle = [&] {
    // Waits for the timer to go back to sleep, which it does after handling the last advance. Only
    // then has everything it wanted to send been sent, apart from the short trip through the
    // sockets.
    ASSERT_TRUE(rig.clock.WaitForSleepers(1));
    std::this_thread::sleep_for(30ms);
  };
  // 57 s and the 3 s that follow add up to the full minute, so the two steps pin the limit from
  // both sides.
  rig.clock.Advance(57s);
  settle();
  EXPECT_EQ(rig.client.Received().Size(), before);

  rig.clock.Advance(3s);
  const Bytes e(EmptyAction.begin(), EmptyAction.end());
  // An empty action may not reach the client while a lag screen is up. The screen is therefore
  // closed for each lagging player, the action slipped in, and the screen opened again for all of
  // them in one packet.
  const std::vector<Bytes> wrapped = {buildStopLag(3), buildStopLag(6), e, buildStartLag({3, 6})};
  ASSERT_TRUE(rig.client.Received().WaitForSize(before + 4));
  settle();
  auto all = rig.client.Received().All();
  EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end()), wrapped);

  // The action that ends the silence owes only the one empty action left.
  const Bytes action = peers::buildIncomingAction(peers::numberedActionBytes(9));
  rig.session->Send(action);
  // Six packets since the mark: the four from the silence, then one empty action and the real one.
  // Two were allowed per action and the silence has already used one.
  ASSERT_TRUE(rig.client.Received().WaitForSize(before + 6));
  all = rig.client.Received().All();
  EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(before) + 4, all.end()),
            (std::vector<Bytes>{e, action}));

  // A long silence uses up both empty actions and then injects no more.
  const long mark = static_cast<long>(rig.client.Received().Size());
  auto emptiesSinceMark = [&](const std::vector<Bytes>& got) {
    return std::count(got.begin() + mark, got.end(), e);
  };
  // The action above restored the allowance to two. Each of the next two silent minutes takes one,
  // and the two minutes after that must add nothing.
  for (long used = 1; used <= 2; ++used) {
    rig.clock.Advance(60s);
    ASSERT_TRUE(rig.client.Received().WaitFor([&](const auto& got) { return emptiesSinceMark(got) >= used; }));
    settle();
  }
  for (int minute = 0; minute < 2; ++minute) {
    rig.clock.Advance(60s);
    settle();
  }
  EXPECT_EQ(emptiesSinceMark(rig.client.Received().All()), 2);
}

// Cuts the host while a second game client packet is on its way, so a
// reconnect has something to resend.
TEST(ConnectionProtection, ReconnectsAfterRefusedAttemptAndResendsWhatTheHostMissed) {
  Rig rig(protectedHost(2));
  rig.JoinProtected();
  const Bytes c1 = peers::buildNumbered(0x26, 1);
  rig.client.Send(c1);
  ASSERT_TRUE(rig.session->Received().WaitForSize(1));

  // The reconnect port has to be closed before the cut, because the first attempt follows without
  // any pause.
  ASSERT_TRUE(Succeeded(rig.host.SetReconnectListening(false)));
  rig.session->Cut();
  ASSERT_TRUE(rig.logs.WaitFor("[conn] error reading remote: "));
  ASSERT_TRUE(rig.logs.WaitFor(
      "[conn] disconnected from remote server, attempting gproxy++ reconnection (180 seconds remain)"));
  ASSERT_TRUE(rig.WaitForChat(
      "You have been disconnected from the server. Attempting GProxy++ reconnection, 180 seconds remain."));
  ASSERT_TRUE(rig.logs.WaitFor("[conn] reconnect error: dial tcp 127.0.0.1:" +
                               std::to_string(rig.host.ReconnectPort()) + ": Connection refused"));

  // Sent while the host is away: buffered, sent nowhere.
  const Bytes c2 = peers::buildNumbered(0x26, 2);
  const Bytes c3 = peers::buildNumbered(0x26, 3);
  rig.client.Send(c2);
  rig.client.Send(c3);
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));  // timer and the reconnect's pause
  // The host listens again while the Connection is still in its pause, so the attempt released by
  // the next advance is the one that succeeds. Two of the 180 seconds have passed by then, hence
  // 178 in the log.
  ASSERT_TRUE(Succeeded(rig.host.SetReconnectListening(true)));
  rig.clock.Advance(2s);
  ASSERT_TRUE(rig.logs.WaitFor("attempting gproxy++ reconnection (178 seconds remain)"));
  ASSERT_TRUE(rig.session->WaitForReconnects(1));
  ASSERT_TRUE(rig.WaitForChat("===== GProxy++ reconnected to the server! ====="));

  // The relay goes on, both ways, on the new connection.
  const Bytes c4 = peers::buildNumbered(0x26, 4);
  rig.client.Send(c4);
  ASSERT_TRUE(rig.session->Received().WaitForSize(4));
  // c1 had arrived before the cut and must not come twice. c2 and c3 come from the buffer, ahead
  // of c4, which was sent after the reconnect.
  EXPECT_EQ(rig.session->Received().All(), (std::vector<Bytes>{c1, c2, c3, c4}));
  const Bytes action = peers::buildIncomingAction(peers::numberedActionBytes(5));
  rig.session->Send(action);
  ASSERT_TRUE(rig.client.Received().WaitFor([&](const auto& all) { return !all.empty() && all.back() == action; }));
  EXPECT_EQ(rig.logs.Count("attempting gproxy++ reconnection"), 2);
}

TEST(ConnectionProtection, FaultyReconnectRepliesAreRetried) {
  struct Case {
    const char* what;
    peers::ReconnectFault fault;
    const char* log;
  };
  const Case cases[] = {
      {"wrong reply", peers::ReconnectFault::kWrongReply,
       "[conn] expected GPS_RECONNECT but got 248, 3, len=8"},
      {"closed at once", peers::ReconnectFault::kCloseAtOnce,
       "[conn] error reading packet while expecting GPS_RECONNECT: EOF"},
      {"no reply", peers::ReconnectFault::kSilent,
       "[conn] error reading packet while expecting GPS_RECONNECT: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(protectedHost(2));
    // Reads on the host's connection time out in real time. The silent host ends its attempt
    // through this limit, not through the manual clock.
    rig.options.remoteReadTimeout = 300ms;
    rig.JoinProtected();
    rig.host.FailNextReconnects(1, c.fault);
    rig.session->Cut();
    ASSERT_TRUE(rig.logs.WaitFor(c.log));
    // All three faults lead to the same pause as a refused attempt: the second sleeper beside the
    // timer is the reconnect waiting 2 s before it tries again.
    ASSERT_TRUE(rig.clock.WaitForSleepers(2));
    EXPECT_EQ(rig.session->Reconnects(), 0);
    rig.clock.Advance(2s);
    ASSERT_TRUE(rig.session->WaitForReconnects(1));
    ASSERT_TRUE(rig.WaitForChat("===== GProxy++ reconnected to the server! ====="));
    EXPECT_EQ(rig.logs.Count("attempting gproxy++ reconnection"), 2);
  }
}

TEST(ConnectionProtection, ResendFollowsTheHostsCounts) {
  // Client packets c1..c4 are numbers 2..5 (the REQJOIN is 1).
  struct Case {
    const char* what;
    std::optional<std::uint32_t> ack;  // acknowledged before the cut
    std::uint32_t replyCount;          // the host's count in its reconnect reply
    std::vector<std::uint32_t> resent;
  };
  // A client packet is sent again if its number is above both counts. With 3 acknowledged and a
  // reply of 4, the REQJOIN and c1 to c3 are covered, so only c4, number 5, goes out. With a reply
  // of 2 the acknowledged 3 still holds, which leaves c3 and c4. A count beyond everything sent
  // leaves nothing to repeat.
  const Case cases[] = {
      {"part acknowledged, reply covers one more", 3, 4, {4}},
      {"reply at or below the acknowledged count changes nothing", 3, 2, {3, 4}},
      {"nothing acknowledged, reply beyond everything", std::nullopt, 100, {}},
      {"acknowledgement beyond everything empties the buffer", 100, 1, {}},
      {"nothing acknowledged, host got only the REQJOIN", std::nullopt, 1, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host sends no acknowledgements by itself here, so the only ones the Connection sees are
    // those the test writes.
    Rig rig(protectedHost(0, /*ackEvery=*/0));
    rig.JoinProtected();
    for (std::uint32_t i = 1; i <= 4; ++i) rig.client.Send(peers::buildNumbered(0x26, i));
    ASSERT_TRUE(rig.session->Received().WaitForSize(4));
    if (c.ack) {
      rig.session->SendRaw(buildGpsAck(*c.ack));
      // A game packet behind the acknowledgement shows it was read.
      const Bytes marker = peers::buildIncomingAction(peers::numberedActionBytes(77));
      rig.session->Send(marker);
      ASSERT_TRUE(rig.client.Received().WaitFor([&](const auto& all) { return !all.empty() && all.back() == marker; }));
    }
    rig.session->OverrideReconnectCount(c.replyCount);
    rig.session->Cut();
    ASSERT_TRUE(rig.session->WaitForReconnects(1));
    // Once the new connection is in place; before, a host's count that
    // claims too much would cover this packet too.
    ASSERT_TRUE(rig.WaitForChat("===== GProxy++ reconnected to the server! ====="));
    // Marks the end of the resend: whatever lies between the first four packets and this one was
    // sent again.
    const Bytes after = peers::buildNumbered(0x26, 5);
    rig.client.Send(after);
    ASSERT_TRUE(rig.session->Received().WaitFor([&](const auto& all) { return !all.empty() && all.back() == after; }));
    std::vector<std::uint32_t> resent;
    auto all = rig.session->Received().All();
    // Starts behind the four original packets and stops before the marker. A packet that carries
    // no number becomes 0, which is in none of the expected lists and so fails the comparison.
    for (std::size_t i = 4; i + 1 < all.size(); ++i) resent.push_back(peers::numberOf(all[i], 0x26).value_or(0));
    EXPECT_EQ(resent, c.resent);
  }
}

TEST(ConnectionProtection, CloseDuringReconnectEndsIt) {
  struct Case {
    const char* what;
    bool refuse;  // else: the host accepts and never replies
  };
  const Case cases[] = {
      {"between attempts", true},
      {"waiting for the reply", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(protectedHost(2));
    rig.options.remoteReadTimeout = 60s;  // only Close can end the wait for a reply
    rig.JoinProtected();
    if (c.refuse) {
      ASSERT_TRUE(Succeeded(rig.host.SetReconnectListening(false)));
    } else {
      rig.host.FailNextReconnects(1, peers::ReconnectFault::kSilent);
    }
    rig.session->Cut();
    ASSERT_TRUE(rig.logs.WaitFor("attempting gproxy++ reconnection"));
    if (c.refuse) {
      // The failed attempt's pause, however it failed: Wine's closed
      // listener may still take the connection for a moment and end it.
      ASSERT_TRUE(rig.clock.WaitForSleepers(2));
    } else {
      std::this_thread::sleep_for(50ms);  // the request reaches the silent host
    }
    const auto start = std::chrono::steady_clock::now();
    // Finish moves the clock on by far more than the 2 s pause, so the count of one attempt below
    // also shows that a closed Connection does not use the passed time for another try.
    rig.Finish();
    // Real time. In the second case a read with a 60 s limit is in progress, so ending this
    // quickly means that Close interrupted it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(rig.session->Reconnects(), 0);
    EXPECT_EQ(rig.logs.Count("reconnected to the server"), 0);
    EXPECT_EQ(rig.logs.Count("attempting gproxy++ reconnection"), 1);
  }
}

TEST(ConnectionProtection, AttemptsGoOnPastZeroWithoutEmptyActions) {
  Rig rig(protectedHost(0));
  rig.JoinProtected();
  ASSERT_TRUE(Succeeded(rig.host.SetReconnectListening(false)));
  rig.session->Cut();
  const char* prefix = "attempting gproxy++ reconnection (";
  ASSERT_TRUE(rig.logs.WaitFor(std::string(prefix) + "60 seconds remain)"));
  // The time left starts at 60. After 45 s it is 15, and after 65 s it would be negative but is
  // reported as 0. The later steps of 2 s, the normal pause, show that attempts continue at 0.
  const std::pair<Clock::Duration, int> steps[] = {{45s, 15}, {20s, 0}, {2s, 0}, {2s, 0}};
  int attempts = 1;
  for (const auto& [step, remain] : steps) {
    // The clock may only move once the reconnect's pause has begun. Otherwise the step would pass
    // before the pause and no further attempt would follow from it.
    ASSERT_TRUE(rig.clock.WaitForSleepers(2));
    rig.clock.Advance(step);
    ++attempts;
    ASSERT_TRUE(rig.logs.WaitFor("attempting gproxy++ reconnection", attempts));
    ASSERT_TRUE(rig.logs.WaitFor(std::string(prefix) + std::to_string(remain) + " seconds remain)"));
  }
  ASSERT_TRUE(rig.WaitForChat("Attempting GProxy++ reconnection, 0 seconds remain."));
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));
  ASSERT_TRUE(Succeeded(rig.host.SetReconnectListening(true)));
  // The reconnect succeeds after the time had run out, since reaching 0 seconds does not end the
  // attempts.
  rig.clock.Advance(2s);
  ASSERT_TRUE(rig.session->WaitForReconnects(1));
  for (const auto& p : rig.client.Received().All()) EXPECT_FALSE(isEmptyAction(p));
}

// Both sides keep sending numbered packets while the host's connection is
// cut again and again: mid-stream, between acknowledgements (the host
// acknowledges every third packet) and right after a reconnect while the
// resend is still on its way. Every packet must arrive once, in order.
TEST(ConnectionProtection, NoDataLostAcrossRepeatedDisconnects) {
  constexpr std::uint32_t kPackets = 3000;
  constexpr int kCuts = 30;
  Rig rig(protectedHost(1, /*ackEvery=*/3));
  rig.JoinProtected();  // host action 0 is out

  std::atomic<bool> running{true};
  // Failed attempts pause on the clock; move it on whenever one does.
  std::thread ticker([&] {
    while (running) {
      // Two sleepers mean that a reconnect is pausing beside the timer. With the timer alone
      // asleep the clock stands still.
      if (rig.clock.Sleepers() >= 2) rig.clock.Advance(2s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread clientSender([&] {
    std::mt19937 rng(1);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      rig.client.Send(peers::buildNumbered(0x26, i));
      // Random pauses of up to 299 microseconds, taken about every eighth packet, vary how much
      // data is in flight when a cut comes.
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
  std::thread hostSender([&] {
    std::mt19937 rng(2);
    // Starts at 1 because JoinProtected already sent action 0. Both directions thus carry the
    // numbers 0 to 2999.
    for (std::uint32_t i = 1; i < kPackets; ++i) {
      rig.session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
  std::mt19937 rng(3);
  int cuts = 0;
  for (; cuts < kCuts; ++cuts) {
    // In about a third of the rounds there is no pause, so the next cut follows directly on the
    // reconnect.
    if (rng() % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    rig.session->Cut();
    // Leaves the loop instead of asserting, because the three threads still have to be joined
    // before the test may return.
    if (!rig.session->WaitForReconnects(cuts + 1, 10s)) break;
  }
  clientSender.join();
  hostSender.join();
  EXPECT_EQ(cuts, kCuts) << "a reconnect did not happen";

  // Both results are stored and checked only after the ticker is joined. The ticker must keep
  // running during these waits, as a reconnect may still be pausing on the clock.
  const bool hostDone = rig.session->Received().WaitForSize(kPackets, 20s);
  const bool clientDone = rig.client.Received().WaitFor(
      [&](const auto& all) {
        // Counts numbered actions only, since the client's record also holds chat lines, injected
        // empty actions and the SLOTINFOJOIN.
        return std::count_if(all.begin(), all.end(),
                             [](const Bytes& p) { return peers::actionNumberOf(p).has_value(); }) >=
               static_cast<long>(kPackets);
      },
      20s);
  running = false;
  ticker.join();
  EXPECT_TRUE(hostDone);
  EXPECT_TRUE(clientDone);

  std::vector<std::uint32_t> atHost;
  for (const auto& p : rig.session->Received().All()) {
    auto n = peers::numberOf(p, 0x26);
    ASSERT_TRUE(n) << "unexpected packet at the host: " << toHex(p);
    atHost.push_back(*n);
  }
  std::vector<std::uint32_t> atClient;
  for (const auto& p : rig.client.Received().All()) {
    // These are the packets that the Connection adds or that came before the game. Anything else
    // without a number is treated as a failure just below.
    if (isEmptyAction(p) || isPacket(p, kGameHeader, game::kChatFromHost) ||
        isPacket(p, kGameHeader, game::kSlotInfoJoin))
      continue;
    auto n = peers::actionNumberOf(p);
    ASSERT_TRUE(n) << "unexpected packet at the client: " << toHex(p);
    atClient.push_back(*n);
  }
  std::vector<std::uint32_t> expected(kPackets);
  // Comparing each side with 0 to 2999 as a whole catches a lost, a repeated and a misplaced
  // packet alike.
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(atHost, expected);
  EXPECT_EQ(atClient, expected);
  const int survived = rig.session->Reconnects();
  std::cout << "no data lost: " << survived << " disconnects survived, "
            << atHost.size() + atClient.size() << " packets checked\n";
  RecordProperty("disconnects", survived);
  RecordProperty("packets", static_cast<int>(atHost.size() + atClient.size()));
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

// ---- the round-trip history the status draws ------------------------------

TEST(RttHistory, TheRingKeepsTheNewestWithinItsBoundAndWindow) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  RttHistory h;
  // Twice the bound a second apart, and an asker between each pair.
  for (int i = 0; i < 2 * static_cast<int>(kRttHistoryPoints); ++i) {
    h.Sample(t0 + seconds(i), std::chrono::microseconds(i));
    h.Sample(t0 + seconds(i) + milliseconds(400), std::chrono::microseconds(-1));
    ASSERT_LE(h.size(), kRttHistoryPoints);
  }
  RttHistoryView v = h.View();
  ASSERT_EQ(v.samples.size(), kRttHistoryPoints);
  for (std::size_t i = 0; i < v.samples.size(); ++i) {
    ASSERT_EQ(v.samples[i].rtt, std::chrono::microseconds(kRttHistoryPoints + i)) << i;
  }
  // Ten minutes later, the old points are gone but the newest.
  const auto later = t0 + seconds(2 * kRttHistoryPoints - 1) + kRttHistoryWindow;
  h.Sample(later, std::nullopt);
  v = h.View();
  ASSERT_EQ(v.samples.size(), 2u);
  EXPECT_FALSE(v.samples.back().rtt.has_value());
}

TEST(RttHistory, LossesAreSpansEndedByTheReconnectOrTheEnd) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  RttHistory h;
  h.Lost(t0);
  h.Lost(t0 + seconds(1));  // still the same loss
  h.Resumed(t0 + seconds(3));
  h.Resumed(t0 + seconds(4));  // nothing open
  h.Lost(t0 + seconds(10));
  h.Ended(t0 + seconds(12));
  RttHistoryView v = h.View();
  ASSERT_EQ(v.spans.size(), 2u);
  EXPECT_EQ(v.spans[0].from, t0);
  EXPECT_EQ(v.spans[0].to, t0 + seconds(3));
  EXPECT_TRUE(v.spans[0].resumed);
  EXPECT_EQ(v.spans[1].to, t0 + seconds(12));
  EXPECT_FALSE(v.spans[1].resumed);
  // A storm of losses keeps the newest, and old ones leave with the window.
  for (int i = 0; i < 3 * static_cast<int>(kRttHistorySpans); ++i) {
    h.Lost(t0 + seconds(20 + 2 * i));
    h.Resumed(t0 + seconds(21 + 2 * i));
  }
  v = h.View();
  ASSERT_EQ(v.spans.size(), kRttHistorySpans);
  EXPECT_EQ(v.spans.back().to, t0 + seconds(21 + 2 * (3 * kRttHistorySpans - 1)));
  h.Sample(*v.spans.back().to + kRttHistoryWindow + seconds(1), std::nullopt);
  EXPECT_TRUE(h.View().spans.empty());
}

}  // namespace
}  // namespace orvalis
