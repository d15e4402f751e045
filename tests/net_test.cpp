// The socket layer: deadlines, waking blocked readers, stalled writers, and
// whole-packet writes from many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/tcp_owner.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/win32/process_user.h"
#endif
#include "protocol/framing.h"
#include "support/succeeded.h"

namespace orvalis::net {
namespace {

using namespace std::chrono_literals;

// The two ends of one loopback connection: a dialled, b was accepted. An end that failed to open
// is null.
struct Pair {
  std::shared_ptr<TcpConn> a, b;
};

// Port 0 lets the system pick a free port. Dial can return before Accept is called because the
// kernel completes the handshake for a listening socket, so one thread is enough.
Pair connectedPair() {
  auto ln = TcpListener::Listen(kLoopback, 0);
  EXPECT_TRUE(Succeeded(ln));
  auto a = TcpConn::Dial(kLoopback, (*ln)->Port());
  EXPECT_TRUE(Succeeded(a));
  auto b = (*ln)->Accept();
  EXPECT_TRUE(Succeeded(b));
  return {a ? *a : nullptr, b ? *b : nullptr};
}

TEST(TcpConn, ReadDeadlineAndCloseEndABlockedRead) {
  const Pair pair = connectedPair();
  const auto& a = pair.a;
  const auto& b = pair.b;
  std::uint8_t buf[4];
  const auto start = std::chrono::steady_clock::now();
  a->SetReadDeadline(std::chrono::steady_clock::now() + 150ms);
  EXPECT_EQ(ErrorOf(a->ReadFull(buf, 4)), "i/o timeout");
  // 10 ms less than the deadline, as slack for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  // Lifts the deadline. The old one has passed and would end the next read with a timeout before
  // Close could.
  a->SetReadDeadline(std::chrono::steady_clock::time_point::max());
  std::thread closer([&] {
    // Gives the main thread time to block in ReadFull, so that Close meets a waiting reader.
    std::this_thread::sleep_for(100ms);
    a->Close();
  });
  EXPECT_EQ(ErrorOf(a->ReadFull(buf, 4)), "use of closed network connection");
  closer.join();
  // The peer sees the end, and writing to it no longer kills the process.
  EXPECT_FALSE(b->ReadFull(buf, 1).ok());
  // The first writes after the peer has closed can still succeed, since the kernel only buffers
  // them; they fail once the peer's reset arrives.
  for (int i = 0; i < 100 && b->Write(std::string(1024, 'x')).ok(); ++i) {
  }
  EXPECT_FALSE(b->Write(std::string(1024, 'x')).ok());
}

// The status shows the stack's own round-trip time of the relay's
// connection: known once packets went both ways, a loopback figure.
TEST(TcpConn, RoundTripTimeComesFromTheStack) {
  const Pair pair = connectedPair();
  std::uint8_t buf[1];
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Succeeded(pair.a->Write(std::string_view("x"))));
    ASSERT_TRUE(Succeeded(pair.b->ReadFull(buf, 1)));
    ASSERT_TRUE(Succeeded(pair.b->Write(std::string_view("y"))));
    ASSERT_TRUE(Succeeded(pair.a->ReadFull(buf, 1)));
  }
  const auto rtt = pair.a->RoundTripTime();
  ASSERT_TRUE(rtt.has_value());
  EXPECT_GT(rtt->count(), 0);
  EXPECT_LT(*rtt, 100ms);
}

TEST(TcpConn, StalledWriteShutsTheConnectionDown) {
  auto [a, b] = connectedPair();
  a->SetWriteTimeout(200ms);
  const std::string chunk(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  Status written;
  // Writes succeed until the socket buffers of both ends are full, and only then does one stall.
  // The bound of 256 MiB is there to exceed those buffers.
  for (int i = 0; i < 256 && written.ok(); ++i) written = a->Write(chunk);  // b never reads
  EXPECT_EQ(ErrorOf(written), "i/o timeout");
  EXPECT_TRUE(a->IsClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Length and filler both name the sender: thread 3 sends 7000 bytes of value 3, with the length
// 0x1B58 stored low byte first as 58 1B. Bytes from another thread inside a packet would therefore
// show.
TEST(TcpConn, PacketsFromManyWritersNeverInterleave) {
  const Pair pair = connectedPair();
  const auto& a = pair.a;
  const auto& b = pair.b;
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Large packets, so that single writes are cut by the kernel.
        Bytes p(4000 + static_cast<std::size_t>(t) * 1000, static_cast<std::uint8_t>(t));
        p[0] = 0xF7;
        p[1] = static_cast<std::uint8_t>(t);
        p[2] = static_cast<std::uint8_t>(p.size());
        p[3] = static_cast<std::uint8_t>(p.size() >> 8);
        (void)a->Write(p);  // a failed write shows in the reads below
      }
    });
  }
  // Reading goes on while the writers run, which keeps the buffers from filling up and stalling
  // them.
  int read = 0;
  for (; read < kThreads * kPerThread; ++read) {
    auto r = readPacket(*b);
    ASSERT_TRUE(Succeeded(r));
    const Bytes& packet = *r;
    const std::uint8_t t = packet[1];
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(packet.size(), 4000u + t * 1000u);
    for (std::size_t i = 4; i < packet.size(); ++i) ASSERT_EQ(packet[i], t) << "mixed at " << i;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(read, kThreads * kPerThread);
}

TEST(TcpListener, CloseWakesABlockedAccept) {
  auto listening = TcpListener::Listen(kLoopback, 0);
  ASSERT_TRUE(Succeeded(listening));
  auto& ln = *listening;
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    ln->Close();
  });
  EXPECT_EQ(ErrorOf(ln->Accept()), "use of closed network connection");
  closer.join();
}

// Both ends of a connection inside this process are this user's own, looked
// up the way the join listener looks up a join; a connection that is not
// there cannot be told, which the listener takes as another user's.
TEST(TcpOwner, ThisUsersConnectionIsItsOwnAndAMissingOneCannotBeTold) {
  const Pair p = connectedPair();
  ASSERT_TRUE(p.a && p.b);
  for (const TcpConn* end : {p.a.get(), p.b.get()}) {
    const Result<bool> own = PeerIsOwnUser(*end);
    ASSERT_TRUE(Succeeded(own));
    EXPECT_TRUE(*own);
  }
  const TcpEnds nowhere{kLoopback, p.b->LocalPort(), kLoopback, static_cast<std::uint16_t>(p.b->RemotePort() ^ 1)};
  const Result<bool> unknown = PeerIsOwnUser(nowhere);
  EXPECT_FALSE(unknown.ok()) << "a connection that does not exist was told apart";
}

#ifdef _WIN32
// The user check behind a join's owner on Windows: a process of this user
// (this one, and a child started suspended) is its own; a process that
// cannot be opened counts as another user's. A second Windows account cannot
// be made under Wine, so another user's process is not among the cases.
TEST(TcpOwner, AProcessOfThisUserIsItsOwnAndOneThatCannotBeOpenedIsNot) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                               &child));
  struct Case {
    const char* what;
    unsigned long pid;
    bool opens;
  };
  const Case cases[] = {
      {"this process", ::GetCurrentProcessId(), true},
      {"a child of this user", child.dwProcessId, true},
      {"process 0, which cannot be opened", 0, false},
      {"a process that is not there", 0xFFFFFFF0ul, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<bool> own = win32::ProcessIsOwnUser(c.pid);
    if (c.opens) {
      ASSERT_TRUE(Succeeded(own));
      EXPECT_TRUE(*own);
    } else {
      EXPECT_EQ(ErrorOf(own).rfind("cannot open process ", 0), 0u) << ErrorOf(own);
    }
  }
  ::TerminateProcess(child.hProcess, 0);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
}
#endif

// An address needs exactly four parts of at most 255 with nothing behind them. A leading zero is
// accepted and read as decimal, so it is gone when the address is printed.
TEST(IPv4, ParseAndPrint) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"255.255.255.255", true}, {"256.1.1.1", false},
               {"1.2.3", false},    {"1.2.3.4.5", false},       {"01.2.3.4", true},
               {"1.2.3.4 ", false}, {"", false},                {"1..3.4", false}};
  for (const auto& c : cases) {
    auto ip = IPv4::Parse(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(IPv4::Parse("01.2.3.4")->String(), "1.2.3.4");
  EXPECT_EQ(FormatList({kLoopback, IPv4{{192, 168, 1, 5}}}), "[127.0.0.1 192.168.1.5]");
}

}  // namespace
}  // namespace orvalis::net
