// The POSIX side of the socket layer: blocking sockets, a read deadline kept
// as the kernel's receive timeout, and Close() waking a blocked caller by
// shutting the socket down.

#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "../net_system.h"
#include "platform/socket_ops.h"

namespace orvalis::net {
namespace {

int pollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

sys::Outcome failedWith(int code) { return {sys::Outcome::failed, 0, code}; }

bool setOption(int fd, int level, int name) {
  int one = 1;
  return ::setsockopt(fd, level, name, &one, sizeof one) == 0;
}

// Sets the kernel's receive timeout (SO_RCVTIMEO) to fit a deadline that is
// left away (0: none). The kernel's wait may end early (the read loop then
// waits again) but not after the deadline, and is not set again while it
// fits: a reader that moves its deadline forward before every read costs no
// extra call.
void armReceiveTimeout(int fd, std::chrono::nanoseconds left, long long& armedMicros) {
  const long long want = left.count() / 1000;
  const long long have = armedMicros;
  if (left.count() <= 0) {
    if (have == 0) return;
  } else if (have != 0 && have <= want && have >= want / 2) {
    return;
  }
  const long long arm = left.count() <= 0 ? 0 : std::max<long long>(1, want - want / 8);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(arm / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(arm % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) armedMicros = arm;
}

}  // namespace

namespace sys {

Status Startup() { return {}; }

std::string ErrorText(int code) { return std::strerror(code); }

int LastError() { return errno; }

int OpenSocket(SocketKind kind) {
  return ::socket(AF_INET, (kind == SocketKind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
}

// SO_REUSEADDR lets a restarted client take its port back while old
// connections linger in TIME_WAIT; a port that another program listens on
// still fails.
void KeepPort(int fd) { setOption(fd, SOL_SOCKET, SO_REUSEADDR); }

void SharePort(int fd) {
  setOption(fd, SOL_SOCKET, SO_REUSEADDR);
  setOption(fd, SOL_SOCKET, SO_REUSEPORT);
}

bool AllowBroadcast(int fd) { return setOption(fd, SOL_SOCKET, SO_BROADCAST); }

bool Bind(int fd, IPv4 addr, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(addr, port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool StartListening(int fd) { return ::listen(fd, SOMAXCONN) == 0; }

Outcome Connect(int fd, IPv4 addr, std::uint16_t port, std::optional<std::chrono::milliseconds> limit) {
  sockaddr_in sa = ToSockaddr(addr, port);
  if (!limit) {
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? failedWith(errno) : Outcome{};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r < 0 && errno != EINPROGRESS) return failedWith(errno);
  if (r < 0) {
    int p = pollFor(fd, POLLOUT, static_cast<int>(limit->count()));
    if (p == 0) return {Outcome::timedOut};
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (p < 0 || soErr != 0) return failedWith(p < 0 ? errno : soErr);
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

Outcome Receive(int fd, std::uint8_t* buf, std::size_t n, std::chrono::nanoseconds left,
                long long& armedMicros) {
  if (left != std::chrono::nanoseconds::max()) {
    armReceiveTimeout(fd, left, armedMicros);
  } else if (armedMicros != 0) {
    armReceiveTimeout(fd, std::chrono::nanoseconds(0), armedMicros);
  }
  // A blocking receive straight away: data that is there costs one call,
  // and Close() wakes a waiting one through shutdown().
  ssize_t r = ::recv(fd, buf, n, 0);
  if (r > 0) return {Outcome::done, static_cast<std::size_t>(r)};
  if (r == 0) return {Outcome::end};
  // EAGAIN: the kernel's wait ended.
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {Outcome::again};
  return failedWith(errno);
}

Outcome Send(int fd, std::span<const std::uint8_t> data) {
  ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (r >= 0) return {Outcome::done, static_cast<std::size_t>(r)};
  if (errno == EINTR) return {Outcome::again};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Outcome::timedOut};
  return failedWith(errno);
}

void SetWriteTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Outcome Accept(int listener, const std::atomic<bool>&) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    SetNoDelay(fd);
    return {Outcome::done, 0, 0, fd};
  }
  if (errno == EINTR || errno == ECONNABORTED) return {Outcome::again};
  return failedWith(errno);
}

Outcome ReceiveFrom(int fd, Datagram& into, std::chrono::milliseconds limit) {
  int p = pollFor(fd, POLLIN, static_cast<int>(limit.count()));
  if (p == 0) return {Outcome::timedOut};
  if (p < 0) return failedWith(errno);
  into.data.resize(65536);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r = ::recvfrom(fd, into.data.data(), into.data.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) {
    into.data.clear();
    return failedWith(errno);
  }
  into.data.resize(static_cast<std::size_t>(r));
  into.from = FromSockaddr(sa);
  return {Outcome::done, static_cast<std::size_t>(r)};
}

Outcome SendTo(int fd, IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data) {
  sockaddr_in sa = ToSockaddr(addr, port);
  ssize_t r = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return r < 0 ? failedWith(errno) : Outcome{Outcome::done, static_cast<std::size_t>(r)};
}

std::optional<Endpoint> SocketAddress(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) return std::nullopt;
  return Endpoint{FromSockaddr(sa), ntohs(sa.sin_port)};
}

std::optional<std::chrono::microseconds> RoundTripTime(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info.tcpi_rtt) return std::nullopt;
  // Zero until the stack has measured anything.
  if (info.tcpi_rtt == 0) return std::nullopt;
  return std::chrono::microseconds(info.tcpi_rtt);
}

}  // namespace sys

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // On Linux, shutdown of a listening socket wakes a thread blocked in accept.
  ::shutdown(fd_, SHUT_RDWR);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::vector<Interface>> ListInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return fail("route ip+net: " + sys::ErrorText(errno));
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    std::string name = it->ifa_name ? it->ifa_name : "";
    auto found = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
    if (found == out.end()) {
      out.push_back(Interface{name, {}, 0});
      found = out.end() - 1;
    }
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      found->v4.push_back(sys::FromSockaddr(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ++found->v6;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orvalis::net
