// The advertiser and the join listener, through real sockets: every datagram
// the Host sends is captured on UDP 6112 together with the address it was
// sent to.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/log.h"
#include "protocol/packets.h"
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

}  // namespace
}  // namespace orvalis
