#pragma once
// Receives every game advertisement sent to UDP port 6112 on this machine,
// with the address each datagram was sent to. For tests inside a private
// network namespace, where the broadcast address is routed to "lo".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packets.h"

namespace orvalis::testing {

class AdvertCapture {
 public:
  struct Datagram {
    std::string dst;
    Bytes data;
    [[nodiscard]] bool isGameInfo() const { return isPacket(data, kGameHeader, game::kGameInfo) && data.size() > 20; }
    [[nodiscard]] bool isDecreate() const { return isPacket(data, kGameHeader, game::kDecreateGame) && data.size() >= 8; }
    [[nodiscard]] std::uint32_t uid() const { return readUint32LE(data.data() + (isGameInfo() ? 12 : 4)); }
    [[nodiscard]] std::string name() const { return reinterpret_cast<const char*>(data.data() + 20); }
  };

  AdvertCapture() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6112);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~AdvertCapture() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }

  // Datagrams until the socket has been quiet for `quiet`, waiting up to
  // `first` for the first one.
  std::vector<Datagram> Drain(std::chrono::milliseconds first = std::chrono::milliseconds(100), std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::vector<Datagram> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto wait = out.empty() ? first : quiet;
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
      std::uint8_t buf[2048];
      alignas(cmsghdr) char control[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0) return out;
      Datagram d{"?", Bytes(buf, buf + n)};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
          char text[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
          d.dst = text;
        }
      }
      out.push_back(std::move(d));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace orvalis::testing
