// The weather relay keeps TCP's promises under its weathers (what it delays
// arrives once and in order) and breaks connections exactly the way each
// weather says: the suites' figures rest on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/succeeded.h"
#include "weather/relay.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
using std::chrono::milliseconds;
using weather::Direction;
using Bytes = std::vector<std::uint8_t>;

// A target behind the relay, and one connection through it.
struct Through {
  std::unique_ptr<net::TcpListener> target;
  std::shared_ptr<net::TcpConn> dialer;  // the relay's dialling side
  std::shared_ptr<net::TcpConn> host;    // what the target accepted
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = net::TcpListener::Listen(net::kLoopback, 0);
    ASSERT_TRUE(Succeeded(l));
    target_ = std::move(*l);
    auto port = relay_.Forward(target_->Port());
    ASSERT_TRUE(Succeeded(port));
    port_ = *port;
  }

  // A new connection through the relay, and the target's side of it, once
  // the relay counts it among its links (a weather reaches the links it
  // knows).
  void connect(std::shared_ptr<net::TcpConn>& dialer, std::shared_ptr<net::TcpConn>& host) {
    const auto links = relay_.Snapshot().linked;
    auto d = net::TcpConn::Dial(net::kLoopback, port_);
    ASSERT_TRUE(Succeeded(d));
    dialer = *d;
    auto a = target_->Accept();
    ASSERT_TRUE(Succeeded(a));
    host = *a;
    const auto until = Clk::now() + 2s;
    while (relay_.Snapshot().linked == links && Clk::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GT(relay_.Snapshot().linked, links);
  }

  weather::Relay relay_;
  std::unique_ptr<net::TcpListener> target_;
  std::uint16_t port_ = 0;
};

Bytes numbered(std::uint32_t n) {
  return {0xF7, 0x26, 8, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0};
}

// Reads n numbered packets; their numbers in arrival order.
std::vector<std::uint32_t> readNumbers(net::TcpConn& c, std::size_t n, milliseconds limit) {
  c.SetReadDeadline(Clk::now() + limit);
  std::vector<std::uint32_t> got;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b[8];
    if (!c.ReadFull(b, sizeof b).ok()) break;
    got.push_back(b[4] | (b[5] << 8));
  }
  return got;
}

std::vector<std::uint32_t> upTo(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST_F(RelayTest, JitterDelaysButNeverReorders) {
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  relay_.SetConditions(Direction::kUp, {30ms, 30ms, 0});
  relay_.SetConditions(Direction::kDown, {10ms, 10ms, 0});
  constexpr std::uint32_t kN = 150;
  const auto start = Clk::now();
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kN; ++i) {
      ASSERT_TRUE(dialer->Write(numbered(i)).ok());
      ASSERT_TRUE(host->Write(numbered(i)).ok());
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(readNumbers(*host, kN, 10s), upTo(kN));
  EXPECT_EQ(readNumbers(*dialer, kN, 10s), upTo(kN));
  writer.join();
  // The first packet up could not arrive before the least latency.
  EXPECT_GE(Clk::now() - start, 30ms);
}

TEST_F(RelayTest, BandwidthLimitSpreadsABurst) {
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  relay_.SetConditions(Direction::kDown, {0ms, 0ms, 20 * 1024});
  const Bytes burst(20 * 1024, 0x5A);
  const auto start = Clk::now();
  ASSERT_TRUE(host->Write(burst).ok());
  Bytes got(burst.size());
  dialer->SetReadDeadline(Clk::now() + 10s);
  ASSERT_TRUE(dialer->ReadFull(got.data(), got.size()).ok());
  EXPECT_EQ(got, burst);
  EXPECT_GE(Clk::now() - start, 900ms);  // 20 kB at 20 kB/s, the first piece free
}

TEST_F(RelayTest, StallHoldsEverythingThenDeliversItInOrder) {
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  relay_.Stall(600ms);
  const auto start = Clk::now();
  for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(dialer->Write(numbered(i)).ok());
  EXPECT_EQ(readNumbers(*host, 20, 5s), upTo(20));
  EXPECT_GE(Clk::now() - start, 550ms);
  // The connection was kept: it still relays.
  ASSERT_TRUE(host->Write(numbered(7)).ok());
  EXPECT_EQ(readNumbers(*dialer, 1, 2s), std::vector<std::uint32_t>{7});
}

TEST_F(RelayTest, BlackholeSwallowsBytesAndEndsWithoutTellingTheOtherSide) {
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  relay_.Blackhole();
  ASSERT_TRUE(dialer->Write(numbered(1)).ok());
  ASSERT_TRUE(host->Write(numbered(2)).ok());
  dialer->Close();
  // Neither data nor an end reaches the host: its read runs into its deadline.
  std::uint8_t b[8];
  host->SetReadDeadline(Clk::now() + 700ms);
  const auto start = Clk::now();
  EXPECT_FALSE(host->ReadFull(b, sizeof b).ok());
  EXPECT_GE(Clk::now() - start, 650ms);
  EXPECT_EQ(relay_.Snapshot().blackholed, 1u);
  // A new connection is not in the black hole.
  std::shared_ptr<net::TcpConn> dialer2, host2;
  connect(dialer2, host2);
  ASSERT_TRUE(dialer2->Write(numbered(3)).ok());
  EXPECT_EQ(readNumbers(*host2, 1, 2s), std::vector<std::uint32_t>{3});
  // Once the host lets go too, the half-open link is gone.
  host->Close();
  dialer2->Close();
  host2->Close();
  EXPECT_TRUE(relay_.WaitNoLinks(5s));
}

TEST_F(RelayTest, ResetCutsThePacketInTwoAndResetsBothSides) {
  for (const Direction d : {Direction::kDown, Direction::kUp}) {
    SCOPED_TRACE(d == Direction::kDown ? "down" : "up");
    std::shared_ptr<net::TcpConn> dialer, host;
    connect(dialer, host);
    auto& from = d == Direction::kDown ? host : dialer;
    auto& to = d == Direction::kDown ? dialer : host;
    ASSERT_TRUE(from->Write(numbered(0)).ok());
    EXPECT_EQ(readNumbers(*to, 1, 2s), std::vector<std::uint32_t>{0});
    const auto was = relay_.Snapshot().resetsMidPacket;
    relay_.ResetMidPacket(d);
    ASSERT_TRUE(from->Write(numbered(1)).ok());
    // Half of the packet, then the reset.
    std::uint8_t b[8];
    std::size_t got = 0;
    to->SetReadDeadline(Clk::now() + 3s);
    const auto cutAt = Clk::now();
    for (;;) {
      auto n = to->ReadSome(b + got, sizeof b - got);
      if (!n.ok()) break;
      got += *n;
    }
    EXPECT_EQ(got, 4u);
    EXPECT_LT(Clk::now() - cutAt, 2s);  // a reset, not the read deadline
    EXPECT_EQ(relay_.Snapshot().resetsMidPacket, was + 1);
    // The sender's side is reset too: its reads fail at once, not at a deadline.
    from->SetReadDeadline(Clk::now() + 3s);
    const auto start = Clk::now();
    EXPECT_FALSE(from->ReadFull(b, 1).ok());
    EXPECT_LT(Clk::now() - start, 2s);
  }
}

TEST_F(RelayTest, RefusesTheNextConnectionsThenRelaysAgain) {
  relay_.RefuseNext(2);
  for (int i = 0; i < 2; ++i) {
    auto d = net::TcpConn::Dial(net::kLoopback, port_);
    if (!d.ok()) continue;  // refused while connecting
    std::uint8_t b;
    (*d)->SetReadDeadline(Clk::now() + 2s);
    EXPECT_FALSE((*d)->ReadFull(&b, 1).ok());
  }
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  ASSERT_TRUE(dialer->Write(numbered(5)).ok());
  EXPECT_EQ(readNumbers(*host, 1, 2s), std::vector<std::uint32_t>{5});
  EXPECT_EQ(relay_.Snapshot().refused, 2u);
}

TEST_F(RelayTest, GoneForGoodResetsTheLinkAndRefusesEveryLaterOne) {
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  relay_.GoneForGood();
  std::uint8_t b;
  dialer->SetReadDeadline(Clk::now() + 2s);
  auto t0 = Clk::now();
  EXPECT_FALSE(dialer->ReadFull(&b, 1).ok());
  EXPECT_LT(Clk::now() - t0, 1s);  // a reset, not the read deadline
  for (int i = 0; i < 3; ++i) {
    auto d = net::TcpConn::Dial(net::kLoopback, port_);
    if (!d.ok()) continue;
    (*d)->SetReadDeadline(Clk::now() + 2s);
    EXPECT_FALSE((*d)->ReadFull(&b, 1).ok());
  }
  EXPECT_EQ(relay_.Snapshot().refused, 3u);
}

TEST_F(RelayTest, CloseAllDeliversWhatItHoldsThenEnds) {
  std::shared_ptr<net::TcpConn> dialer, host;
  connect(dialer, host);
  relay_.SetConditions(Direction::kDown, {200ms, 0ms, 0});
  ASSERT_TRUE(host->Write(numbered(9)).ok());
  std::this_thread::sleep_for(50ms);
  relay_.CloseAll();
  EXPECT_EQ(readNumbers(*dialer, 1, 2s), std::vector<std::uint32_t>{9});
  std::uint8_t b;
  dialer->SetReadDeadline(Clk::now() + 2s);
  const auto end = dialer->ReadFull(&b, 1);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "EOF");
}

}  // namespace
}  // namespace orvalis
