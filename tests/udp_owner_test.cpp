// Who has a UDP port open: the Linux socket tables read from their text, and
// the system's own table (procfs, or GetExtendedUdpTable under Wine) with a
// real socket on 6112, the port the game client's LAN screen listens on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/udp_owner.h"
#include "support/succeeded.h"

namespace orvalis::net {
namespace {

// What the kernel writes: a header, then one socket a line. 17E0 is 6112.
constexpr std::string_view kUdp4 =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  103: 00000000:17E0 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 31234 2 0000000000000000 0\n"
    "  380: 0100007F:E5A1 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 31300 2 0000000000000000 0\n"
    "  512: 0100007F:17E1 0100007F:17E0 01 00000000:00000000 00:00000000 00000000  1000        0 31301 2 0000000000000000 0\n"
    "  999: garbage\n";
constexpr std::string_view kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  103: 00000000000000000000000000000000:17E0 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4242 2 0000000000000000 0\n";

TEST(UdpSocketTable, FindsTheSocketsOfOneLocalPort) {
  const struct {
    const char* what;
    std::string_view table;
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
  } cases[] = {
      {"IPv4, bound to every address", kUdp4, 6112, {31234}},
      // A socket whose remote port is 6112 (a client sending to it) is not
      // one that listens there.
      {"remote port only", kUdp4, 6113, {31301}},
      {"an ephemeral port", kUdp4, 0xE5A1, {31300}},
      {"IPv6", kUdp6, 6112, {4242}},
      {"nobody", kUdp4, 7000, {}},
      {"header only", kUdp4.substr(0, kUdp4.find('\n') + 1), 6112, {}},
      {"empty", "", 6112, {}},
      {"no line end", "  1: 00000000:17E0 00000000:0000 07 0:0 0:0 0 1000 0 77 2 0 0", 6112, {77}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udpSocketInodes(c.table, c.port), c.inodes) << c.what;
  }
}

TEST(UdpSocketTable, ProgramFileNameTakesEitherSeparator) {
  EXPECT_EQ(programFileName("C:\\Games\\Warcraft III\\war3.exe"), "war3.exe");
  EXPECT_EQ(programFileName("/usr/lib/wine/wine64"), "wine64");
  EXPECT_EQ(programFileName("node"), "node");
  EXPECT_EQ(programFileName(""), "");
}

#ifdef _WIN32
constexpr const char* kThisProgram = "windows_tests.exe";
#else
constexpr const char* kThisProgram = "udp_owner_test";
#endif

// The socket on 6112 is found with this program's name; an ephemeral one,
// as the client's own advertising socket is, never counts for 6112.
TEST(UdpPortOwner, NamesTheProgramThatHoldsThePort) {
  auto ephemeral = UdpSocket::Open(kAnyAddress, 0);
  ASSERT_TRUE(Succeeded(ephemeral));
  auto before = FindUdpPortOwner(6112);
  ASSERT_TRUE(Succeeded(before));
  ASSERT_FALSE(before->has_value()) << "UDP 6112 is taken by " << (*before)->program;

  {
    auto lan = UdpSocket::Open(kAnyAddress, 6112, /*reuse=*/true);
    ASSERT_TRUE(Succeeded(lan));
    auto found = FindUdpPortOwner(6112);
    ASSERT_TRUE(Succeeded(found));
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->program, kThisProgram);
    auto own = FindUdpPortOwner((*ephemeral)->LocalPort());
    ASSERT_TRUE(Succeeded(own));
    EXPECT_TRUE(own->has_value());
  }
  auto after = FindUdpPortOwner(6112);
  ASSERT_TRUE(Succeeded(after));
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace orvalis::net
