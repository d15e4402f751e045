// The advertiser and the join listener, through real sockets: every datagram
// the Host sends is captured on UDP 6112 together with the address it was
// sent to.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection/reqjoin.h"
#include "host/host.h"
#include "lists/list.h"
#include "peers/peers.h"
#include "platform/log.h"
#include "protocol/packets.h"
#include "support/sanitizers.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/records.h"
#include "support/succeeded.h"
#include "support/advert_capture.h"
#include "support/log_capture.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::buildServiceRecord;
using testing::RecordSpec;

// ctest runs test processes side by side in one namespace; each process
// moves into a namespace of its own so that no two capture each other's
// datagrams or listen ports.
bool isolated = false;

// Runs once, before the first test. Each early return leaves isolated false: the tests can then
// still run in the shared namespace, but ForeignPeerIsRefusedAndClosed skips.
class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!orvalis::testing::InPrivateNetwork()) return;
    // unshare moves only the calling thread. Threads started later inherit its namespace, as does
    // the shell that system starts, so this must run before a test opens a socket or creates a
    // Host.
    if (::unshare(CLONE_NEWNET) != 0) return;
    // A new network namespace starts with lo down and no route for 255.255.255.255. The local
    // route brings broadcasts back to this machine, where the capture can see them.
    isolated = std::system("ip link set lo up && "
                           "ip route add broadcast 255.255.255.255 dev lo table local") == 0;
  }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. Googletest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

// Receives every datagram to port 6112 with its destination address.
using testing::AdvertCapture;

// "destination hex" per datagram, until the socket stays quiet. Sends to
// loopback are queued before sendto returns, so a short quiet time is
// enough once the sender has returned.
std::vector<std::string> drain(AdvertCapture& capture) {
  std::vector<std::string> out;
  for (const auto& d : capture.Drain(100ms, 100ms)) out.push_back(d.dst + " " + toHex(d.data));
  return out;
}

// Builds an expected datagram in the same text form as drain, so whole send sequences compare as
// vectors of strings, order included.
std::string to(const std::string& dst, ByteView packet) { return dst + " " + toHex(packet); }

constexpr const char* kT1 = "127.0.0.1";
constexpr const char* kT2 = "127.0.0.2";
constexpr const char* kBcast = "255.255.255.255";

// Two interfaces whose addresses both stay on this machine, so the order
// across targets shows.
Result<std::vector<net::Interface>> twoLoopbackTargets() {
  return std::vector<net::Interface>{{"lo", {net::kLoopback}, 1}, {"lo2", {*net::IPv4::Parse(kT2)}, 0}};
}

// Only the name and the host address vary, because those two decide whether a game is listed and
// whether the ShowOnly filter recognises it again.
Bytes record(const std::string& name, std::array<std::uint8_t, 4> addr = {192, 0, 2, 55}) {
  RecordSpec rec;
  rec.name = name;
  rec.addr = addr;
  return buildServiceRecord(rec);
}

using testing::LogCapture;

// Destroys the Host on another thread and reports whether that finished in
// time: a listener that does not end would hang the destructor.
bool destroyWithin(std::shared_ptr<Host>& host, std::chrono::milliseconds limit) {
  // The promise is shared because the detached thread may still be running after this function has
  // timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  // The caller's pointer is empty afterwards. The reset runs the destructor only if this was the
  // last reference, so a test must not keep another copy.
  std::thread([h = std::move(host), done]() mutable {
    h.reset();
    done->set_value();
  }).detach();
  return ready.wait_for(limit) == std::future_status::ready;
}

// The listener binds on its own task after NewHost has returned, so the port has to be polled. A
// Host that settles on another port makes this return false once the limit has passed.
bool waitForPort(Host& host, std::uint16_t want, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (host.ServerPort() == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives each test a fresh Host, so uids start at 1 and the first intake has nothing to withdraw.
// With two loopback targets and the broadcast address, one packet normally makes three datagrams,
// or two after SetNoBroadcast(true).
class Advertiser : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(capture.ok()) << "UDP 6112 is taken";
    HostOptions options;
    options.clock = &clock;
    options.listInterfaces = twoLoopbackTargets;
    auto made = NewHost(28, "player", 77, options);
    ASSERT_TRUE(made) << made.error();
    host = *made;
    // GAMEINFO packets end with the join port, so the tests start only once it is known; the bytes
    // would otherwise depend on how quickly the listener bound.
    ASSERT_TRUE(waitForPort(*host, 7112));
  }
  void TearDown() override {
    // Googletest calls TearDown even when SetUp skipped or failed, and then there may be no Host.
    if (host) host->Close();
  }

  // The GAMEINFO bytes of the listed games, by name.
  Bytes bytesOf(const std::string& name) {
    // The list holds one game per name, so the first match is the only one. A missing name records
    // a failure and yields an empty packet, and the test goes on.
    for (const auto& g : host->ListGames()) {
      if (g->Gamename == name) return g->bytes;
    }
    ADD_FAILURE() << "no listed game " << name;
    return {};
  }
  std::uint32_t uidOf(const std::string& name) {
    for (const auto& g : host->ListGames()) {
      if (g->Gamename == name) return g->UID;
    }
    ADD_FAILURE() << "no listed game " << name;
    return 0;
  }

  // Members are destroyed in reverse order: the fixture lets go of the Host before the clock that
  // the Host points to, and the log capture goes last.
  LogCapture logs;
  AdvertCapture capture;
  ManualClock clock;
  std::shared_ptr<Host> host;
};

TEST_F(Advertiser, FirstCycleSendsEveryGameToEachTargetThenBroadcastWithoutWithdrawals) {
  host->SetGames({record("Alpha"), record("Beta")});
  const Bytes a = bytesOf("Alpha"), b = bytesOf("Beta");
  // Adverts are grouped by target: all games go to one address before the next address gets any.
  EXPECT_EQ(drain(capture), (std::vector<std::string>{
                                 to(kT1, a), to(kT1, b),
                                 to(kT2, a), to(kT2, b),
                                 to(kBcast, a), to(kBcast, b),
                             }));
  EXPECT_EQ(logs.Count("[host] detected local IPs: [127.0.0.1 127.0.0.2]"), 1);
  EXPECT_EQ(logs.Count("[host] got 2 games"), 1);
}

TEST_F(Advertiser, LaterCycleWithdrawsPreviousUidsFirstWithAndWithoutBroadcast) {
  // Both rounds use the same Host, and each makes two intakes. The first round lists uids 1 and 2
  // and then replaces them with 3 and 4; the second does the same with 5 and 6, then 7 and 8.
  for (bool noBroadcast : {false, true}) {
    SCOPED_TRACE(noBroadcast ? "noBroadcast" : "broadcast");
    // Undoes the previous round's setting, so both rounds prepare their old games in the same way.
    host->SetNoBroadcast(false);
    host->SetGames({record("Alpha"), record("Beta")});
    const std::uint32_t oldA = uidOf("Alpha"), oldB = uidOf("Beta");
    // Discards the preparing intake's datagrams, which in the second round also include
    // withdrawals of the first round's games.
    drain(capture);

    host->SetNoBroadcast(noBroadcast);
    host->SetGames({record("Alpha"), record("Beta")});
    const Bytes a = bytesOf("Alpha"), b = bytesOf("Beta");
    const Bytes da = buildDecreateGame(oldA), db = buildDecreateGame(oldB);
    // Withdrawals are grouped the other way round from adverts: one uid goes to every target,
    // broadcast last, before the next uid starts.
    std::vector<std::string> want = {to(kT1, da), to(kT2, da)};
    if (!noBroadcast) want.push_back(to(kBcast, da));
    want.insert(want.end(), {to(kT1, db), to(kT2, db)});
    if (!noBroadcast) want.push_back(to(kBcast, db));
    want.insert(want.end(), {to(kT1, a), to(kT1, b), to(kT2, a), to(kT2, b)});
    if (!noBroadcast) want.insert(want.end(), {to(kBcast, a), to(kBcast, b)});
    EXPECT_EQ(drain(capture), want);
    EXPECT_NE(uidOf("Alpha"), oldA);  // every intake gives new uids
  }
  // The withdrawal itself, byte for byte.
  EXPECT_EQ(toHex(buildDecreateGame(5)), "f733080005000000");
}

TEST_F(Advertiser, OnlyTheFirstGameOfEachNameIsAdvertisedButAllAreInTheTable) {
  // The second Same spends uid 2 although it is not listed, so Other gets uid 3. GetGame still
  // finds the hidden record under its own uid.
  host->SetGames({record("Same", {192, 0, 2, 1}), record("Same", {192, 0, 2, 2}), record("Other")});
  auto listed = host->ListGames();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->UID, 1u);
  EXPECT_EQ(listed[0]->RemoteAddr.String(), "192.0.2.1");
  EXPECT_EQ(listed[1]->UID, 3u);
  auto second = host->GetGame(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->RemoteAddr.String(), "192.0.2.2");

  const auto sent = drain(capture);
  // Two listed games to three addresses make six datagrams; the duplicate adds none.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], to(kT1, listed[0]->bytes));
  EXPECT_EQ(sent[1], to(kT1, listed[1]->bytes));
  EXPECT_EQ(logs.Count("[host] got 2 games"), 1);
}

TEST_F(Advertiser, FilterNarrowsHoldsAcrossIntakesAndFallsBackWhenItsGameIsAbsent) {
  // Without broadcast each packet goes out twice, once per loopback target, and the datagram
  // counts below rest on that.
  host->SetNoBroadcast(true);
  const std::vector<Bytes> all = {record("A"), record("B"), record("C")};
  host->SetGames(all);
  drain(capture);

  // Picking B withdraws everything and advertises B at once.
  const std::uint32_t uidB = uidOf("B");
  host->ShowOnly(uidB);
  const Bytes b1 = host->GetGame(uidB)->bytes;
  std::vector<std::string> want;
  // This is the Host's first intake, so A, B and C have uids 1, 2 and 3. All three are withdrawn,
  // B included, before B is advertised again.
  for (std::uint32_t uid : {1u, 2u, 3u}) {
    want.insert(want.end(), {to(kT1, buildDecreateGame(uid)), to(kT2, buildDecreateGame(uid))});
  }
  want.insert(want.end(), {to(kT1, b1), to(kT2, b1)});
  EXPECT_EQ(drain(capture), want);
  EXPECT_EQ(host->ListGames().size(), 3u);  // the list is not narrowed

  // The next intake has new uids; the filter still finds B by name and host.
  host->SetGames(all);
  EXPECT_EQ(host->ListGames().size(), 3u);
  const Bytes b2 = bytesOf("B");
  // Only B was on the air after the pick, so only its old uid is withdrawn, even though A and C
  // were listed as well.
  EXPECT_EQ(drain(capture), (std::vector<std::string>{
                                 to(kT1, buildDecreateGame(uidB)), to(kT2, buildDecreateGame(uidB)),
                                 to(kT1, b2), to(kT2, b2)}));

  // B gone: everything is advertised, and B narrows again when it returns.
  host->SetGames({record("A"), record("C")});
  // B's withdrawal makes two datagrams, and A and C to two targets make four.
  EXPECT_EQ(drain(capture).size(), 2u + 4u);
  host->SetGames({record("A"), record("B", {192, 0, 2, 99}), record("C")});  // B from another host
  EXPECT_EQ(drain(capture).size(), 4u + 6u);
  host->SetGames(all);
  const auto sent = drain(capture);
  // Three withdrawals take the first six places, so index 6 is the first advert, and it is B's
  // alone.
  ASSERT_EQ(sent.size(), 6u + 2u);
  EXPECT_EQ(sent[6], to(kT1, bytesOf("B")));

  // uid 0 lifts the filter and sends nothing until the next intake.
  host->ShowOnly(0);
  EXPECT_TRUE(drain(capture).empty());
  host->SetGames(all);
  // The cycle before advertised only B, hence two withdrawal datagrams, followed by three games to
  // two targets.
  EXPECT_EQ(drain(capture).size(), 2u + 6u);
}

TEST_F(Advertiser, EmptyIntakeOnlyWithdraws) {
  host->SetGames({record("A"), record("B")});
  drain(capture);
  host->SetGames({});
  EXPECT_EQ(drain(capture), (std::vector<std::string>{
                                 to(kT1, buildDecreateGame(1)), to(kT2, buildDecreateGame(1)),
                                 to(kBcast, buildDecreateGame(1)),
                                 to(kT1, buildDecreateGame(2)), to(kT2, buildDecreateGame(2)),
                                 to(kBcast, buildDecreateGame(2))}));
  EXPECT_TRUE(host->ListGames().empty());
  EXPECT_EQ(logs.Count("[host] got 0 games"), 1);
  host->SetGames({});
  // The previous empty intake already withdrew both uids and left nothing advertised, so a second
  // one has nothing to send.
  EXPECT_TRUE(drain(capture).empty());
}

// The table outlives the list: a game dropped by a later intake can still be found by uid until it
// is too old. Age follows the manual clock, and old records are removed during SetGames.
TEST_F(Advertiser, RecordsLeaveTheTableOnlyAfterMoreThanSixtySeconds) {
  host->SetGames({record("A")});
  ASSERT_TRUE(host->GetGame(1));
  clock.Advance(60s);
  host->SetGames({});
  EXPECT_TRUE(host->GetGame(1)) << "exactly 60 seconds is not too old";
  clock.Advance(1ms);
  EXPECT_TRUE(host->GetGame(1)) << "removal waits for the next cycle";
  // The record is now 60.001 seconds old, past the limit, and this intake removes it.
  host->SetGames({});
  EXPECT_FALSE(host->GetGame(1));
}

// Close stops the sending but not the intake: the list still fills. TearDown then closes the same
// Host again, so Close has to bear a second call.
TEST_F(Advertiser, SendsAfterCloseAreIgnored) {
  host->Close();
  host->SetGames({record("A")});
  EXPECT_TRUE(drain(capture).empty());
  EXPECT_EQ(host->ListGames().size(), 1u);
}

// ------------------------------------------------------------------ targets

TEST(AdvertiseTargets, LoopbackAddedUnlessAnAddressReads127Dot0) {
  struct Case {
    std::vector<const char*> local;
    const char* want;
  };
  const Case kCases[] = {
      {{}, "[127.0.0.1]"},
      {{"192.168.1.5"}, "[192.168.1.5 127.0.0.1]"},
      {{"127.0.0.1", "192.168.1.5"}, "[127.0.0.1 192.168.1.5]"},
      {{"127.1.0.1"}, "[127.1.0.1 127.0.0.1]"},
      {{"10.0.0.1", "127.0.9.9"}, "[10.0.0.1 127.0.9.9]"},
      {{"10.0.0.1", "10.0.0.1"}, "[10.0.0.1 10.0.0.1 127.0.0.1]"},
  };
  for (const auto& [local, want] : kCases) {
    std::vector<net::IPv4> addrs;
    for (const char* a : local) addrs.push_back(*net::IPv4::Parse(a));
    EXPECT_EQ(net::FormatList(advertiseTargets(addrs)), want);
  }
}

TEST(AdvertiseTargets, LocalAddressesInInterfaceOrderAndEnumerationFailure) {
  LogCapture logs;
  // The result follows the order of the interfaces, then that of the addresses within each; wlan0
  // has no address and contributes nothing.
  auto two = []() -> Result<std::vector<net::Interface>> {
    return std::vector<net::Interface>{{"eth0", {*net::IPv4::Parse("192.168.1.5"), *net::IPv4::Parse("10.1.1.1")}, 2},
                                       {"lo", {net::kLoopback}, 1},
                                       {"wlan0", {}, 1}};
  };
  EXPECT_EQ(net::FormatList(getLocalAddresses(two)), "[192.168.1.5 10.1.1.1 127.0.0.1]");

  auto failing = []() -> Result<std::vector<net::Interface>> { return fail("route ip+net: no such device"); };
  EXPECT_TRUE(getLocalAddresses(failing).empty());
  EXPECT_EQ(logs.Count("[util] warning: error getting interfaces: route ip+net: no such device"), 1);
}

TEST(AdvertiseTargets, NewHostLogsTheTargets) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  HostOptions options;
  options.listInterfaces = []() -> Result<std::vector<net::Interface>> {
    return std::vector<net::Interface>{{"eth0", {*net::IPv4::Parse("192.168.1.5")}, 0}};
  };
  auto hostMade = NewHost(28, "player", 1, options);
  ASSERT_TRUE(hostMade) << hostMade.error();
  auto host = *hostMade;
  // Count does not wait, so the line must already be logged when NewHost returns.
  EXPECT_EQ(logs.Count("[host] detected local IPs: [192.168.1.5 127.0.0.1]"), 1);
  host->Close();
}

// ------------------------------------------------------------------ listener

TEST(JoinPeer, OnlyThisMachineMayJoin) {
  const std::vector<net::IPv4> own = {*net::IPv4::Parse("192.168.1.5"), *net::IPv4::Parse("10.0.0.7")};
  struct Case {
    const char* peer;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1", true},   {"127.1.2.3", true},  // all of 127/8 is loopback
      {"192.168.1.5", true}, {"10.0.0.7", true},   // own interface addresses
      {"192.168.1.6", false}, {"10.0.0.8", false}, {"0.0.0.0", false}, {"255.255.255.255", false},
  };
  for (const auto& [peer, accepted] : kCases) {
    EXPECT_EQ(isLocalPeer(*net::IPv4::Parse(peer), own), accepted) << peer;
  }
  // The address accepted above is refused when the own list is empty: outside 127/8 only that list
  // lets a peer in.
  EXPECT_FALSE(isLocalPeer(*net::IPv4::Parse("192.168.1.5"), {}));
}

TEST(Listener, TakenPortIsSkippedAndTheNextPortIsAdvertised) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  AdvertCapture capture;
  ASSERT_TRUE(capture.ok());
  // Takes the port before the Host exists, so the listener's first bind must fail. The socket
  // stays open to the end of the test, which the second Host below relies on too.
  auto other = net::TcpListener::Listen(net::kAnyAddress, 7112);
  ASSERT_TRUE(Succeeded(other));

  auto hostMade = NewHost(28, "player", 1, HostOptions{});
  ASSERT_TRUE(hostMade) << hostMade.error();
  auto host = *hostMade;
  ASSERT_TRUE(logs.WaitFor("[host] warning: failed to listen on port 7112: "));
  // Until the listener has bound, games carry port 0.
  if (host->ServerPort() == 0) {
    host->SetGames({record("Early")});
    const Bytes early = host->ListGames().at(0)->bytes;
    EXPECT_EQ(early[early.size() - 2], 0);
    EXPECT_EQ(early[early.size() - 1], 0);
  }
  // Taken after the warning was seen, so part of the one-second wait may already be over; the
  // 800ms bound leaves room for that.
  const auto warned = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForPort(*host, 7113));
  EXPECT_GE(std::chrono::steady_clock::now() - warned, 800ms) << "the retry waits a second";
  EXPECT_EQ(logs.Count("[host] listening tcp on port 7113"), 1);

  // Clears what an Early intake may have sent, so that sent holds only the datagrams of the Late
  // one.
  drain(capture);
  host->SetGames({record("Late")});
  const Bytes late = host->ListGames().at(0)->bytes;
  // The port is the last two bytes, low byte first: 7113 is 0x1BC9, so C9 comes before 1B.
  EXPECT_EQ(late[late.size() - 2], 7113 & 0xFF);
  EXPECT_EQ(late[late.size() - 1], 7113 >> 8);
  const auto sent = drain(capture);
  ASSERT_FALSE(sent.empty());
  // The broadcast address is served after every other target, so the last datagram is the
  // broadcast copy of the only game.
  EXPECT_EQ(sent.back(), to(kBcast, late));

  // A second Host in the same process takes the port after the first's.
  auto secondMade = NewHost(28, "player", 1, HostOptions{});
  ASSERT_TRUE(secondMade) << secondMade.error();
  auto second = *secondMade;
  // 7112 is still held by other and 7113 by the first Host, so the second one waits through two
  // retries of about a second, within the five-second limit.
  EXPECT_TRUE(waitForPort(*second, 7114));
  host->Close();
  second->Close();
}

TEST(Listener, NoFreePortLeavesPortZeroAndCloseEndsTheTaskQuietly) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  auto other = net::TcpListener::Listen(net::kAnyAddress, 7300);
  ASSERT_TRUE(Succeeded(other));
  HostOptions options;
  options.firstPort = 7300;
  options.portCount = 1;
  auto hostMade = NewHost(28, "player", 1, options);
  ASSERT_TRUE(hostMade) << hostMade.error();
  auto host = *hostMade;
  ASSERT_TRUE(logs.WaitFor("[host] no free port"));
  EXPECT_EQ(logs.Count("[host] warning: failed to listen on port 7300: "), 1);
  EXPECT_EQ(host->ServerPort(), 0);
  // Without a join port the Host still takes in and lists games; their port field just stays zero.
  host->SetGames({record("A")});
  const Bytes b = host->ListGames().at(0)->bytes;
  EXPECT_EQ(b[b.size() - 2], 0);
  EXPECT_EQ(b[b.size() - 1], 0);

  // Closing while the listener waits between ports ends it at once.
  auto busy = net::TcpListener::Listen(net::kAnyAddress, 7301);
  ASSERT_TRUE(Succeeded(busy));
  options.firstPort = 7301;
  // More ports remain to be tried after 7301, so once the warning appears the listener is in its
  // pause before the next one.
  options.portCount = 100;
  auto waitingMade = NewHost(28, "player", 1, options);
  ASSERT_TRUE(waitingMade) << waitingMade.error();
  auto waiting = *waitingMade;
  ASSERT_TRUE(logs.WaitFor("[host] warning: failed to listen on port 7301: "));
  waiting->Close();
  // The limit is shorter than the one-second pause, so passing shows that Close wakes the listener
  // instead of letting the pause run out.
  EXPECT_TRUE(destroyWithin(waiting, 500ms));
  // This Host was never closed by the test, so its destructor has to finish without a Close before
  // it.
  EXPECT_TRUE(destroyWithin(host, 500ms));
}

TEST(Listener, AcceptedJoinGoesToAConnectionAndCloseEndsAcceptingQuietly) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  auto hostMade = NewHost(28, "player", 1, HostOptions{});
  ASSERT_TRUE(hostMade) << hostMade.error();
  auto host = *hostMade;
  ASSERT_TRUE(waitForPort(*host, 7112));

  auto dialed = net::TcpConn::DialTimeout(net::kLoopback, 7112, 2s);
  ASSERT_TRUE(Succeeded(dialed));
  auto& conn = *dialed;
  // A complete four-byte packet: its length field says 4 and it has no payload. It is therefore
  // turned down for its type and not as a cut packet.
  const std::uint8_t notAJoin[] = {0xF7, 0x01, 0x04, 0x00};
  (void)conn->Write(ByteView(notAJoin));  // a lost write shows as the missing log line
  EXPECT_TRUE(logs.WaitFor("[conn] error: expected REQJOIN"));
  EXPECT_EQ(logs.Count("[host] refused"), 0);

  host->Close();
  // The absence of a log line cannot be waited for, so the accept loop gets a moment to end before
  // the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.Count("[host] error accepting connection"), 0);
  EXPECT_TRUE(destroyWithin(host, 2s));
}

// The Host owns its tasks: Close stops a task it runs (the poller) and ends
// every Connection, here one still waiting for its join request; then the
// Host's Wait returns.
TEST(Listener, CloseStopsTheHostsTasksAndEndsItsConnections) {
  REQUIRE_PRIVATE_NETWORK();
  HostOptions options;
  options.firstPort = 7600;
  auto hostMade = NewHost(28, "player", 1, options);
  ASSERT_TRUE(hostMade) << hostMade.error();
  auto host = *hostMade;
  ASSERT_TRUE(waitForPort(*host, options.firstPort));
  std::atomic<bool> pollerStopped{false};
  // The task captures pollerStopped by reference, so it must have ended before the test leaves
  // this scope; the Wait below makes sure of that.
  ASSERT_TRUE(host->Run("poller", [&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so only a stop request ends this wait. The overload that
    // takes a stop token exists on condition_variable_any, not on condition_variable.
    cv.wait(lock, stop, [] { return false; });
    pollerStopped = true;
  }));

  auto dialed = net::TcpConn::DialTimeout(net::kLoopback, options.firstPort, 2s);
  ASSERT_TRUE(Succeeded(dialed));
  auto& conn = *dialed;
  std::uint8_t buf[1];
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  // A timeout is the wanted result here: the socket is open and silent because the Connection is
  // still waiting for the join request.
  EXPECT_EQ(ErrorOf(conn->ReadSome(buf, 1)), "i/o timeout") << "the Connection ended before the Close";
  EXPECT_FALSE(pollerStopped.load());

  host->Close();
  // The lambda holds its own reference, so the Host stays alive while Wait runs on the other
  // thread.
  auto waited = std::async(std::launch::async, [h = host] { h->Wait(); });
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "a task of the Host outlived its Close";
  EXPECT_TRUE(pollerStopped.load());
  // The earlier deadline has long passed; without a new one this read would time out whatever the
  // state of the connection.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  const Result<std::size_t> after = conn->ReadSome(buf, 1);
  EXPECT_FALSE(after.ok());
  EXPECT_NE(ErrorOf(after), "i/o timeout") << "the Connection is still open";
  EXPECT_TRUE(destroyWithin(host, 2s));
}

// A peer that is not this machine: an extra address on lo inside this test's
// own namespace, which the Host is told is not one of its interfaces.
TEST(Listener, ForeignPeerIsRefusedAndClosed) {
  REQUIRE_PRIVATE_NETWORK();
  // The isolated check comes first, so the address is never added to a namespace shared with other
  // test processes.
  if (!isolated || std::system("ip addr add 10.77.0.1/32 dev lo") != 0) {
    GTEST_SKIP() << "no namespace of its own to add a peer address in";
  }
  LogCapture logs;
  // The foreign round must come first. It expects no [conn] line at all, and the own-address round
  // expects exactly one refusal, left over from before, because logs spans both rounds.
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "peer is an own address" : "peer is foreign");
    HostOptions options;
    // Each round has its own port, so no socket left from the first can push the second Host past
    // the port that waitForPort expects.
    options.firstPort = known ? 7400 : 7500;
    options.listInterfaces = [known]() -> Result<std::vector<net::Interface>> {
      std::vector<net::Interface> out = {{"lo", {net::kLoopback}, 1}};
      if (known) out.push_back({"lo2", {*net::IPv4::Parse("10.77.0.1")}, 0});
      return out;
    };
    auto hostMade = NewHost(28, "player", 1, options);
    ASSERT_TRUE(hostMade) << hostMade.error();
    auto host = *hostMade;
    ASSERT_TRUE(waitForPort(*host, options.firstPort));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.1", &from.sin_addr);
    // Binding before connect fixes the source address the Host sees. Without it the kernel would
    // choose a loopback source, which is accepted in both rounds. Port 0 lets the kernel pick a
    // free port.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(options.firstPort);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    const std::uint8_t notAJoin[] = {0xF7, 0x01, 0x04, 0x00};
    ASSERT_EQ(::write(fd, notAJoin, sizeof notAJoin), 4);

    // Either way the connection ends: refused by the Host, or by the
    // Connection after a packet that is not a join.
    pollfd p{fd, POLLIN, 0};
    // poll also reports a hangup or an error, so it returns 1 for each way the connection can end,
    // and 0 if nothing happens within two seconds.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char c;
    // An orderly close reads as 0. A reset reads as -1, which can happen when the Host closes with
    // the four bytes still unread.
    EXPECT_LE(::read(fd, &c, 1), 0);
    ::close(fd);
    if (known) {
      EXPECT_TRUE(logs.WaitFor("[conn] error: expected REQJOIN"));
      EXPECT_EQ(logs.Count("[host] refused connection from 10.77.0.1"), 1);  // from the first round
    } else {
      EXPECT_TRUE(logs.WaitFor("[host] refused connection from 10.77.0.1"));
      // The refusal comes before any Connection handles the peer, so its packet is never judged.
      EXPECT_EQ(logs.Count("[conn]"), 0);
    }
    host->Close();
  }
}

// ------------------------------------------------------------------ floods

// A game of the Host that a fake game host on loopback plays, and a game
// client that joins it through the Host's listener.
struct JoinableGame {
  explicit JoinableGame(Host& host) {
    EXPECT_TRUE(Succeeded(gameHost.Start()));
    RecordSpec rec;
    rec.name = "Flooded";
    rec.addr = {127, 0, 0, 1};
    rec.port = gameHost.Port();
    entryKey = rec.entryKey;
    host.SetGames({buildServiceRecord(rec)});
    uid = host.ListGames().at(0)->UID;
  }
  // A game client joins; the game host's side of it, or none.
  std::shared_ptr<peers::HostSession> Join(peers::FakeGameClient& client, std::uint16_t port) {
    if (!Succeeded(client.Connect(port))) return nullptr;
    client.SendReqJoin("player", uid, entryKey);
    return gameHost.WaitForJoin(5s);
  }
  peers::FakeGameHost gameHost;
  std::uint32_t uid = 0;
  std::uint32_t entryKey = 0;
};

long threadsOfThisProcess() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Samples this process's threads every few milliseconds and keeps the peak.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), threadsOfThisProcess());
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~ThreadPeak() {
    stop_ = true;
    sampler_.join();
  }
  long Take() { return peak_.exchange(threadsOfThisProcess()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

int dialLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other side has ended the connection (EOF or reset), waiting
// at most limit.
bool endedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct Closings {
  std::vector<std::chrono::microseconds> took;  // from the send to the end
  int kept = 0;                                 // not ended within the limit
  [[nodiscard]] std::chrono::microseconds Max() const {
    return took.empty() ? std::chrono::microseconds(0) : *std::max_element(took.begin(), took.end());
  }
  [[nodiscard]] std::chrono::microseconds Median() {
    if (took.empty()) return std::chrono::microseconds(0);
    std::nth_element(took.begin(), took.begin() + static_cast<long>(took.size() / 2), took.end());
    return took[took.size() / 2];
  }
};

// Connects `count` times from several threads at once; each connection
// sends what first(i) gives and waits for the Host to end it.
Closings floodWith(std::uint16_t port, int count, const std::function<Bytes(int)>& first,
                   std::chrono::milliseconds limit) {
  // Connections in flight at once: a browser opens at most 6 to one host.
  constexpr int kSenders = 8;
  std::mutex mu;
  Closings all;
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      Closings mine;
      for (int i; (i = next++) < count;) {
        const Bytes bytes = first(i);
        const int fd = dialLoopback(port);
        if (fd < 0) {
          ++mine.kept;
          continue;
        }
        const auto sent = std::chrono::steady_clock::now();
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
            endedWithin(fd, limit)) {
          mine.took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent));
        } else {
          ++mine.kept;
        }
        ::close(fd);
      }
      std::lock_guard lock(mu);
      all.took.insert(all.took.end(), mine.took.begin(), mine.took.end());
      all.kept += mine.kept;
    });
  }
  for (auto& t : senders) t.join();
  return all;
}

double ms(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

using testing::kSanitizerSlowdown;

// ------------------------------------------------------------------ whose joins

// A uid that is not this process's, for sockets made as another user.
constexpr uid_t kOtherUid = 65534;

// Makes this thread's new sockets belong to another uid (the kernel takes a
// socket's owner from the creating thread's fsuid); false when the process
// may not (not root). Only this thread changes.
bool actAsOtherUser() {
  (void)::setfsuid(kOtherUid);
  return static_cast<uid_t>(::setfsuid(kOtherUid)) == kOtherUid && ::geteuid() != kOtherUid;
}

// A connection to the port from a socket of another uid, made on a thread of
// its own; -1 when that cannot be done here.
int dialAsOtherUser(std::uint16_t port) {
  int fd = -1;
  std::thread([&] {
    if (actAsOtherUser()) fd = dialLoopback(port);
  }).join();
  return fd;
}

// Joins through the Host's port are taken only from this user's programs:
// another uid's socket, and one whose owner cannot be told, are closed at
// once with one line each, and their join never reaches the game host.
TEST(Listener, OnlyThisUsersProgramsMayJoin) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    bool otherUid;
    bool lookupFails;
    const char* line;  // empty: the join goes through
  };
  const Case kCases[] = {
      {"a program of this user", false, false, ""},
      {"another user's program", true, false,
       "[host] refused connection from 127.0.0.1:%d: not a program of this user"},
      {"the owner cannot be told", false, true,
       "[host] refused connection from 127.0.0.1:%d: cannot tell whose program it is: no socket table"},
  };
  std::uint16_t firstPort = 7700;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    HostOptions options;
    options.firstPort = firstPort++;
    if (c.lookupFails) {
      options.peerIsOwnUser = [](const net::TcpConn&) -> Result<bool> { return fail("no socket table"); };
    }
    auto made = NewHost(28, "player", 1, options);
    ASSERT_TRUE(made) << made.error();
    auto host = *made;
    ASSERT_TRUE(waitForPort(*host, options.firstPort));
    JoinableGame game(*host);

    const int fd = c.otherUid ? dialAsOtherUser(options.firstPort) : dialLoopback(options.firstPort);
    if (fd < 0 && c.otherUid) {
      host->Close();
      std::printf("[ skipped  ] %s: only root can make a socket of another uid\n", c.what);
      continue;
    }
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    const Bytes join = peers::buildReqJoin("player", game.uid, game.entryKey);
    ASSERT_EQ(::send(fd, join.data(), join.size(), MSG_NOSIGNAL), static_cast<ssize_t>(join.size()));
    if (*c.line == 0) {
      EXPECT_TRUE(game.gameHost.WaitForJoin(5s)) << "the join did not reach the game host";
      EXPECT_EQ(logs.Count("[host] refused"), 0);
    } else {
      char line[160];
      std::snprintf(line, sizeof line, c.line, ntohs(local.sin_port));
      EXPECT_TRUE(endedWithin(fd, 1000ms * kSanitizerSlowdown)) << "the connection stayed open";
      EXPECT_TRUE(logs.WaitFor(line)) << logs.Joined();
      EXPECT_EQ(logs.Count("[host] refused"), 1);
      EXPECT_EQ(logs.Count("[conn]"), 0) << "the join reached a Connection";
      EXPECT_EQ(game.gameHost.Accepted(), 0);
    }
    ::close(fd);
    host->Close();
    host->Wait();
  }
}

// The lookup itself, on connections of this process: a socket of this user
// is its own, one made as another uid is not, and a connection that is not
// there cannot be told.
TEST(PeerOwner, TheFarSocketsUserIsLookedUp) {
  REQUIRE_PRIVATE_NETWORK();
  auto listening = net::TcpListener::Listen(net::kLoopback, 0);
  ASSERT_TRUE(Succeeded(listening));
  auto& listener = *listening;
  auto lookup = [&](int fd) -> Result<bool> {
    EXPECT_GE(fd, 0);
    auto accepted = listener->Accept();
    EXPECT_TRUE(Succeeded(accepted));
    if (!accepted) return fail("no connection");
    Result<bool> own = net::PeerIsOwnUser(**accepted);
    ::close(fd);
    return own;
  };
  const Result<bool> mine = lookup(dialLoopback(listener->Port()));
  ASSERT_TRUE(Succeeded(mine));
  EXPECT_TRUE(*mine);
  const int other = dialAsOtherUser(listener->Port());
  if (other >= 0) {
    const Result<bool> theirs = lookup(other);
    ASSERT_TRUE(Succeeded(theirs));
    EXPECT_FALSE(*theirs);
  } else {
    std::printf("[ skipped  ] another uid's socket: only root can make one\n");
  }
  net::TcpEnds nowhere{net::kLoopback, listener->Port(), net::kLoopback, 9};
  EXPECT_EQ(ErrorOf(net::PeerIsOwnUser(nowhere)),
            "socket diagnostics: the connection's far end is not on this machine");
}

// The join port under what a web page and a local flood can throw at it:
// requests that cannot be a join are closed at once, idle connections past
// the cap give way oldest first, and through it all the game client's join
// gets through and its game goes on.
TEST(JoinFlood, WhatCannotBeAJoinIsClosedAtOnceAndTheGameClientAlwaysGetsThrough) {
  REQUIRE_PRIVATE_NETWORK();
  // A thousand connections held open here, both of their ends in this
  // process (the Host's end of all but the newest 64 closes as they come).
  constexpr rlim_t kDescriptors = 1300;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kDescriptors) {
    GTEST_SKIP() << "needs " << kDescriptors << " descriptors; the hard limit is " << files.rlim_cur;
  }

  LogCapture logs;
  HostOptions options;
  options.firstPort = 7800;
  auto made = NewHost(28, "player", 1, options);
  ASSERT_TRUE(made) << made.error();
  auto host = *made;
  ASSERT_TRUE(waitForPort(*host, options.firstPort));
  const std::uint16_t port = options.firstPort;
  JoinableGame game(*host);

  // The game that runs all along: numbered packets both ways.
  peers::FakeGameClient player;
  auto session = game.Join(player, port);
  ASSERT_TRUE(session) << "the game host saw no join";
  constexpr std::uint8_t kPlayerPacket = 0x26;
  std::atomic<bool> playing{true};
  std::atomic<std::uint32_t> played{0};
  std::thread gameTraffic([&] {
    for (std::uint32_t i = 0; playing; ++i) {
      player.Send(peers::buildNumbered(kPlayerPacket, i));
      session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
      played = i + 1;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto stopPlaying = [&] {
    playing = false;
    if (gameTraffic.joinable()) gameTraffic.join();
  };
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } stopOnFailure{stopPlaying};

  ThreadPeak threads;
  const long threadsBefore = threadsOfThisProcess();
  constexpr int kEach = 2000;
  constexpr auto kCloseLimit = 100ms * kSanitizerSlowdown;
  // Past this a connection counts as kept: it is not waited out.
  constexpr auto kGiveUp = 1s;
  // Each flood round must close every connection within the limit. A
  // machine busy elsewhere can hold the listener's thread past it once, so
  // a round that misses it is run again, up to three rounds; a slowness of
  // the listener's own misses them all. Every round's figures are printed.
  auto flood = [&](const char* what, const std::function<Bytes(int)>& first) {
    Closings c;
    for (int round = 1; round <= 3; ++round) {
      c = floodWith(port, kEach, first, kGiveUp);
      const auto median = c.Median();
      std::printf("[ join flood ] %d %s, round %d: closed %zu, median %.2f ms, slowest %.2f ms (limit %lld ms), "
                  "%d kept\n",
                  kEach, what, round, c.took.size(), ms(median), ms(c.Max()),
                  static_cast<long long>(kCloseLimit.count()), c.kept);
      EXPECT_EQ(c.kept, 0) << what << ": connections not closed within " << kGiveUp.count() << " s";
      if (c.Max() <= kCloseLimit) break;
    }
    EXPECT_LE(c.Max(), kCloseLimit) << what << ", in three rounds";
  };
  const std::string webRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:7800\r\n\r\n";
  const auto floodStart = std::chrono::steady_clock::now();
  flood("web requests", [&](int) { return toBytes(webRequest); });
  // Each one refused, but the log gets only the first few lines and one
  // line per 10 s after them.
  const auto floodSummaries = (std::chrono::steady_clock::now() - floodStart) / log::Throttled::kSummaryEvery + 1;
  EXPECT_GE(logs.Count("[conn] error: expected REQJOIN but got 71, 69"), log::Throttled::kFirstLines);
  EXPECT_LE(logs.Count("[conn] error: expected REQJOIN but got 71, 69"), log::Throttled::kFirstLines + floodSummaries);
  // Four random bytes; the few that happen to open a REQJOIN of a possible
  // length may be a join and are drawn again.
  std::vector<Bytes> noise;
  std::mt19937 rng(22);
  int mayBeJoins = 0;
  while (static_cast<int>(noise.size()) < kEach) {
    Bytes b(4);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (classifyJoinHead(b) == JoinHead::kReqJoin) {
      ++mayBeJoins;
      continue;
    }
    noise.push_back(std::move(b));
  }
  flood("x 4 random bytes", [&](int i) { return noise[static_cast<std::size_t>(i)]; });
  const long threadsAfterNoise = threads.Take();
  std::printf("[ join flood ] %d drawn heads that may open a REQJOIN were drawn again; threads: %ld before, "
              "peak %ld during both floods\n",
              mayBeJoins, threadsBefore, threadsAfterNoise);

  // A thousand connections that send nothing, held open.
  constexpr int kIdle = 1000;
  constexpr int kCap = 64;
  std::vector<int> idle;
  AtExit closeIdle{[&] {
    for (int fd : idle) ::close(fd);
    idle.clear();
  }};
  for (int i = 0; i < kIdle; ++i) {
    const int fd = dialLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // The oldest give way as newer ones come; the newest wait.
  ASSERT_TRUE(endedWithin(idle[kIdle - kCap - 1], 10s * kSanitizerSlowdown))
      << "the last connection past the cap was not closed to make room";
  // A real join while they are still open gets through, and only the one
  // that has waited longest makes room for it.
  peers::FakeGameClient late;
  const auto joinStart = std::chrono::steady_clock::now();
  auto lateSession = game.Join(late, port);
  const auto joinTook = std::chrono::steady_clock::now() - joinStart;
  EXPECT_TRUE(lateSession) << "a join amid idle connections did not reach the game host";
  const long threadsHeld = threads.Take();
  int endedIdle = 0;
  for (int i = 0; i < kIdle; ++i) {
    const bool ended = endedWithin(idle[i], i <= kIdle - kCap ? 2000ms : 0ms);
    endedIdle += ended;
    EXPECT_EQ(ended, i <= kIdle - kCap) << "idle connection " << i;
  }
  closeIdle.fn();
  std::printf("[ join flood ] %d idle connections: %d closed oldest first, %d still waiting; a join amid them "
              "reached the game host in %.1f ms; threads peak %ld\n",
              kIdle, endedIdle, kIdle - endedIdle,
              std::chrono::duration<double, std::milli>(joinTook).count(), threadsHeld);

  // Threads: those of the waiting joins and of the turned-away ones on
  // their way out (and the flooders' and the late join's; on a loaded
  // machine under a sanitizer more of the turned away are still ending),
  // never one per connection.
  constexpr long kSlack = 12 + 8 * testing::kSanitizerSlowdown;
  EXPECT_LE(threadsAfterNoise, threadsBefore + 2 * kCap + 8 + kSlack);
  EXPECT_LE(threadsHeld, threadsBefore + 2 * kCap + kSlack);

  // The game went on through all of it: every packet, both ways, in order.
  stopPlaying();
  const std::uint32_t sent = played;
  EXPECT_TRUE(session->Received().WaitFor(
      [&](const auto& all) { return peers::numbersIn(all, kPlayerPacket).size() >= sent; }));
  EXPECT_TRUE(player.Received().WaitFor(
      [&](const auto& all) { return peers::actionNumbersIn(all).size() >= sent; }));
  std::vector<std::uint32_t> want(sent);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(peers::numbersIn(session->Received().All(), kPlayerPacket), want);
  EXPECT_EQ(peers::actionNumbersIn(player.Received().All()), want);
  EXPECT_FALSE(player.Ended());
  host->Close();
  host->Wait();
}

long descriptorsOfThisProcess() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the directory's own
}

// Another user's programs flooding the join port: every connection is closed
// at once, the log grows by a few lines whatever their number, and the
// player's game client still joins.
TEST(JoinFlood, AnotherUsersConnectionsAreClosedAndGrowTheLogByAFewLines) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  HostOptions options;
  options.firstPort = 7850;
  auto made = NewHost(28, "player", 1, options);
  ASSERT_TRUE(made) << made.error();
  auto host = *made;
  ASSERT_TRUE(waitForPort(*host, options.firstPort));
  JoinableGame game(*host);
  const Bytes join = peers::buildReqJoin("player", game.uid, game.entryKey);

  constexpr int kSenders = 8;
  constexpr int kEach = 2500;
  std::atomic<int> closed{0}, kept{0}, notOther{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      if (!actAsOtherUser()) {
        ++notOther;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        const int fd = dialLoopback(options.firstPort);
        if (fd < 0) {
          ++kept;
          continue;
        }
        (void)::send(fd, join.data(), join.size(), MSG_NOSIGNAL);
        (endedWithin(fd, 1000ms) ? closed : kept)++;
        ::close(fd);
      }
    });
  }
  for (auto& t : senders) t.join();
  if (notOther > 0) GTEST_SKIP() << "only root can make sockets of another uid";
  const auto took = std::chrono::steady_clock::now() - start;
  std::size_t bytes = 0;
  int lines = 0;
  for (const auto& line : logs.Lines()) {
    if (line.starts_with("[host] refused")) {
      bytes += line.size() + 20;  // and the time prefix and line end
      ++lines;
    }
  }
  std::printf("[ join flood ] %d connections of another user in %.1f s: %d closed, %d kept; %d log lines, "
              "%zu bytes\n",
              kSenders * kEach, std::chrono::duration<double>(took).count(), closed.load(), kept.load(), lines, bytes);
  EXPECT_EQ(closed.load(), kSenders * kEach);
  EXPECT_GE(lines, log::Throttled::kFirstLines);
  EXPECT_LE(lines, log::Throttled::kFirstLines + took / log::Throttled::kSummaryEvery + 1);
  EXPECT_EQ(game.gameHost.Accepted(), 0);
  EXPECT_EQ(logs.Count("[conn]"), 0);

  peers::FakeGameClient player;
  EXPECT_TRUE(game.Join(player, options.firstPort)) << "the player's join did not get through";
  host->Close();
  host->Wait();
}

// The player's own programs flooding the port with real joins, under the
// descriptor limit a desktop session has: no more than 8 games are relayed
// at once, the rest are refused at once (and the status says so), threads
// and descriptors stay bounded, the listener never runs out of descriptors,
// and the game client joins once one of the games has ended.
TEST(JoinFlood, PastEightGamesJoinsAreRefusedAndTheGameClientGetsInWhenOneEnds) {
  REQUIRE_PRIVATE_NETWORK();
  constexpr rlim_t kDescriptors = 1024;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit before = files;
  if (files.rlim_max < kDescriptors) GTEST_SKIP() << "the hard descriptor limit is below " << kDescriptors;
  files.rlim_cur = kDescriptors;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{before};

  LogCapture logs;
  HostOptions options;
  options.firstPort = 7870;
  auto made = NewHost(28, "player", 1, options);
  ASSERT_TRUE(made) << made.error();
  auto host = *made;
  ASSERT_TRUE(waitForPort(*host, options.firstPort));
  JoinableGame game(*host);
  const Bytes join = peers::buildReqJoin("player", game.uid, game.entryKey);

  ThreadPeak threads;
  const long threadsBefore = threadsOfThisProcess();
  const long descriptorsBefore = descriptorsOfThisProcess();
  constexpr int kJoins = 600;
  std::vector<int> fds(kJoins, -1);
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) if (fd >= 0) ::close(fd);
    }
  } closeAll{fds};
  {
    constexpr int kSenders = 8;
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        for (int i; (i = next++) < kJoins;) {
          fds[i] = dialLoopback(options.firstPort);
          if (fds[i] >= 0) (void)::send(fds[i], join.data(), join.size(), MSG_NOSIGNAL);
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0) << "a join could not connect";

  // Every join but the relayed ones is ended at once.
  std::vector<int> live;
  for (int fd : fds) {
    if (!endedWithin(fd, 0ms)) live.push_back(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s * kSanitizerSlowdown;
  while (live.size() > static_cast<std::size_t>(kMaxRelays) && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(live, [](int fd) { return endedWithin(fd, 10ms); });
  }
  std::vector<std::shared_ptr<peers::HostSession>> relayed;
  while (auto s = game.gameHost.WaitForJoin(relayed.size() < static_cast<std::size_t>(kMaxRelays) ? 5s : 300ms)) {
    relayed.push_back(std::move(s));
  }
  const long threadsPeak = threads.Take();
  const long descriptorsHeld = descriptorsOfThisProcess();
  std::printf("[ join flood ] %d joins of the player's own: %zu relayed, %zu still open, %d refused; threads %ld "
              "before, peak %ld; descriptors %ld before, %ld with the %d joins' own ends open\n",
              kJoins, relayed.size(), live.size(), kJoins - static_cast<int>(live.size()), threadsBefore,
              threadsPeak, descriptorsBefore, descriptorsHeld, kJoins);
  EXPECT_EQ(relayed.size(), static_cast<std::size_t>(kMaxRelays));
  EXPECT_EQ(live.size(), static_cast<std::size_t>(kMaxRelays));
  // The relays' threads (a handful each), the waiting and turned-away
  // handshakes' (64 of each at most, and on a loaded machine a few more of
  // the turned away still ending), the senders', the game host's.
  EXPECT_LE(threadsPeak, threadsBefore + 4 * kMaxRelays + 2 * 64 + 8 + 2 * kMaxRelays + 12 +
                             8 * testing::kSanitizerSlowdown);
  // The joins' own ends, and per relay its two connections and the game
  // host's end.
  EXPECT_LE(descriptorsHeld, descriptorsBefore + kJoins + 3 * kMaxRelays + 8);
  EXPECT_EQ(logs.Count("[host] error accepting connection"), 0);
  EXPECT_EQ(logs.Count("Too many open files"), 0);
  const std::string refused = "[conn] error: join refused: 8 games are relayed already";
  EXPECT_GE(logs.Count(refused), 1);
  EXPECT_LE(logs.Count(refused), log::Throttled::kFirstLines + 2);

  // The game client is refused while 8 are relayed, and the status says why.
  peers::FakeGameClient early;
  ASSERT_TRUE(Succeeded(early.Connect(options.firstPort)));
  early.SendReqJoin("player", game.uid, game.entryKey);
  EXPECT_TRUE(early.WaitEnded(2s));
  const auto statuses = ConnectionStatuses();
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const ConnectionStatus& c) {
    return c.state == ConnectionStatus::State::kEnded && c.reason == "error: join refused: 8 games are relayed already";
  }));

  // One game ends: the game client gets in.
  ASSERT_FALSE(live.empty());
  ::close(live.front());
  std::replace(fds.begin(), fds.end(), live.front(), -1);
  auto lobbies = [] {
    const auto now = ConnectionStatuses();
    return std::count_if(now.begin(), now.end(),
                         [](const ConnectionStatus& c) { return c.state == ConnectionStatus::State::kLobby; });
  };
  const auto freed = std::chrono::steady_clock::now() + 2s * kSanitizerSlowdown;
  while (lobbies() >= kMaxRelays && std::chrono::steady_clock::now() < freed) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lobbies(), kMaxRelays - 1) << "the ended game is still relayed";
  peers::FakeGameClient player;
  EXPECT_TRUE(game.Join(player, options.firstPort)) << "the game client did not get in after a game ended";
  host->Close();
  host->Wait();
}

// ------------------------------------------------------------ task death

// A failure that leaves the join listener is logged and the listener starts
// again after a pause that doubles while failures repeat, on the port the
// games are advertised with; then joins get through again.
TEST(TaskDeath, AFailedJoinListenerStartsAgainAndTakesJoins) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  ManualClock clock;
  std::atomic<int> failuresLeft{0};
  HostOptions options;
  options.firstPort = 7900;
  options.clock = &clock;
  // Each accepted join is handed over here: the seam to fail in.
  options.takeJoin = [&](GameLookup lookup, std::shared_ptr<net::TcpConn> conn, std::string username,
                         std::int64_t sessionKey, ConnectionOptions connection) -> std::shared_ptr<Connection> {
    if (failuresLeft > 0) {
      --failuresLeft;
      throw std::runtime_error("injected listener failure");
    }
    return NewConnection(std::move(lookup), std::move(conn), std::move(username), sessionKey,
                         std::move(connection));
  };
  auto made = NewHost(28, "player", 1, options);
  ASSERT_TRUE(made) << made.error();
  auto host = *made;
  ASSERT_TRUE(waitForPort(*host, options.firstPort));
  JoinableGame game(*host);

  failuresLeft = 2;
  for (const auto& [attempt, pause] : {std::pair{1, 1s}, std::pair{2, 2s}}) {
    SCOPED_TRACE(attempt);
    const int fd = dialLoopback(options.firstPort);
    ASSERT_GE(fd, 0);
    const std::string line = "[host] error: task join-listener failed: injected listener failure; "
                             "starting it again in " + std::to_string(pause.count()) + " s";
    ASSERT_TRUE(logs.WaitFor(line)) << logs.Joined();
    EXPECT_TRUE(endedWithin(fd, 2000ms)) << "the connection taken when it failed stayed open";
    ::close(fd);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(pause - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logs.Count("[host] starting task join-listener again"), attempt - 1) << "started before its pause";
    clock.Advance(1ms);
    ASSERT_TRUE(logs.WaitFor("[host] starting task join-listener again", attempt));
  }
  peers::FakeGameClient player;
  EXPECT_TRUE(game.Join(player, host->ServerPort())) << "no join after the listener started again";
  EXPECT_EQ(host->ServerPort(), options.firstPort);
  EXPECT_EQ(logs.Count("[host] listening tcp on port"), 1) << "the listener was bound anew";
  EXPECT_EQ(logs.Count("[util] error: task"), 0) << "the failure reached the task group";
  host->Close();
  host->Wait();
}

// A failure that leaves the list poller mid-cycle: logged, and the poller
// starts again after the pause and advertises the service's games.
TEST(TaskDeath, AFailedListPollerStartsAgainAndAdvertises) {
  REQUIRE_PRIVATE_NETWORK();
  LogCapture logs;
  AdvertCapture capture;
  ASSERT_TRUE(capture.ok());
  testing::LocalHttpServer service;
  service.Reply("/velbrook/list.php", toHex(record("Polled")) + "\n");
  service.Reply("/games", "[]");
  const ServiceURLs urls{service.URL(), service.URL(), service.URL()};

  ManualClock clock;
  HostOptions options;
  options.firstPort = 7950;
  options.clock = &clock;
  options.listInterfaces = twoLoopbackTargets;
  auto made = NewHost(28, "player", 1, options);
  ASSERT_TRUE(made) << made.error();
  auto host = *made;
  std::atomic<int> intakes{0};
  ASSERT_TRUE(host->Run("list-poller", [&, h = host.get()](std::stop_token stop) {
    runListCycles(
        [&](const std::vector<Bytes>& records) {
          if (intakes++ == 0) throw std::runtime_error("injected poller failure");
          h->SetGames(records);
        },
        urls, clock, -1, stop);
  }));
  ASSERT_TRUE(logs.WaitFor(
      "[host] error: task list-poller failed: injected poller failure; starting it again in 1 s"));
  EXPECT_EQ(host->AdvertisedCount(), 0u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(logs.WaitFor("[host] starting task list-poller again"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (host->AdvertisedCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host->AdvertisedCount(), 1u);
  bool advertised = false;
  for (const auto& d : capture.Drain(100ms, 100ms)) advertised |= d.isGameInfo() && d.name() == "Polled";
  EXPECT_TRUE(advertised) << "no GAMEINFO of the polled game went out";
  EXPECT_EQ(intakes.load(), 2);
  EXPECT_EQ(logs.Count("[util] error: task"), 0);

  // Closed while it waits to start again: it stays down, quietly.
  ASSERT_TRUE(host->Run("list-poller-2", [](std::stop_token) { throw std::runtime_error("once more"); }));
  ASSERT_TRUE(logs.WaitFor("[host] error: task list-poller-2 failed: once more; starting it again in 1 s"));
  host->Close();
  auto waited = std::async(std::launch::async, [h = host] { h->Wait(); });
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready) << "a task waiting to start again outlived Close";
  EXPECT_EQ(logs.Count("[host] starting task list-poller-2 again"), 0);
}

}  // namespace
}  // namespace orvalis
