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

namespace orvalis::net {
namespace {

constexpr const char* kClosedText = "use of closed network connection";

std::string errnoText(int e) { return std::strerror(e); }

sockaddr_in toSockaddr(IPv4 addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, addr.b.data(), 4);
  return sa;
}

IPv4 fromSockaddr(const sockaddr_in& sa) {
  IPv4 ip;
  std::memcpy(ip.b.data(), &sa.sin_addr.s_addr, 4);
  return ip;
}

std::string endpoint(IPv4 addr, std::uint16_t port) {
  return addr.String() + ":" + std::to_string(port);
}

int pollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool getName(int fd, bool peer, sockaddr_in& sa) {
  socklen_t len = sizeof sa;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return r == 0 && sa.sin_family == AF_INET;
}

}  // namespace

// ---------------------------------------------------------------- TcpConn

TcpConn::TcpConn(int fd) : fd_(fd), deadline_(TimePoint::max().time_since_epoch().count()) {}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<TcpConn> TcpConn::Dial(IPv4 addr, std::uint16_t port, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "dial tcp " + endpoint(addr, port) + ": " + errnoText(errno);
    return nullptr;
  }
  auto conn = std::make_shared<TcpConn>(fd);
  sockaddr_in sa = toSockaddr(addr, port);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    err = "dial tcp " + endpoint(addr, port) + ": " + errnoText(errno);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

std::shared_ptr<TcpConn> TcpConn::DialTimeout(IPv4 addr, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = "dial tcp " + endpoint(addr, port) + ": " + errnoText(errno);
    return nullptr;
  }
  auto conn = std::make_shared<TcpConn>(fd);
  sockaddr_in sa = toSockaddr(addr, port);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r < 0 && errno != EINPROGRESS) {
    err = "dial tcp " + endpoint(addr, port) + ": " + errnoText(errno);
    return nullptr;
  }
  if (r < 0) {
    int p = pollFor(fd, POLLOUT, static_cast<int>(limit.count()));
    if (p == 0) {
      err = "dial tcp " + endpoint(addr, port) + ": i/o timeout";
      return nullptr;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (p < 0 || soErr != 0) {
      err = "dial tcp " + endpoint(addr, port) + ": " + errnoText(p < 0 ? errno : soErr);
      return nullptr;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

void TcpConn::SetReadDeadline(TimePoint deadline) {
  deadline_.store(deadline.time_since_epoch().count());
}

void TcpConn::armReceiveTimeout(std::chrono::nanoseconds left) {
  // The kernel's wait may end early (the loop in ReadSome then waits again)
  // but not after the deadline, and is not set again while it fits: a reader
  // that moves its deadline forward before every read costs no extra call.
  const long long want = left.count() / 1000;
  const long long have = receiveTimeoutMicros_;
  if (left.count() <= 0) {
    if (have == 0) return;
  } else if (have != 0 && have <= want && have >= want / 2) {
    return;
  }
  const long long arm = left.count() <= 0 ? 0 : std::max<long long>(1, want - want / 8);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(arm / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(arm % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receiveTimeoutMicros_ = arm;
}

std::size_t TcpConn::ReadSome(std::uint8_t* buf, std::size_t n, std::string& err) {
  for (;;) {
    if (closed_.load()) {
      err = kClosedText;
      return 0;
    }
    const TimePoint deadline{TimePoint::duration(deadline_.load())};
    if (deadline != TimePoint::max()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left.count() <= 0) {
        err = "i/o timeout";
        return 0;
      }
      armReceiveTimeout(left);
    } else if (receiveTimeoutMicros_ != 0) {
      armReceiveTimeout(std::chrono::nanoseconds(0));
    }
    // A blocking receive straight away: data that is there costs one call,
    // and Close() wakes a waiting one through shutdown().
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<std::size_t>(r);
    // The kernel's wait ended (EAGAIN): the deadline, which may have moved,
    // is checked again above.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (closed_.load()) {
      err = kClosedText;
    } else if (r == 0) {
      err = "EOF";
    } else {
      err = errnoText(errno);
    }
    return 0;
  }
}

bool TcpConn::ReadFull(std::uint8_t* buf, std::size_t n, std::string& err) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t r = ReadSome(buf + got, n - got, err);
    if (r == 0) {
      if (got > 0 && err == "EOF") err = "unexpected EOF";
      return false;
    }
    got += r;
  }
  return true;
}

void TcpConn::SetWriteTimeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool TcpConn::Write(std::span<const std::uint8_t> data, std::string* err) {
  std::lock_guard lock(writeMu_);
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (closed_.load()) {
      if (err) *err = kClosedText;
      return false;
    }
    ssize_t r = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // the write timeout passed
        Close();
        if (err) *err = "i/o timeout";
        return false;
      }
      if (err) *err = closed_.load() ? kClosedText : errnoText(errno);
      return false;
    }
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

bool TcpConn::Write(std::string_view data, std::string* err) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), err);
}

void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

IPv4 TcpConn::RemoteAddr() const {
  sockaddr_in sa{};
  return getName(fd_, true, sa) ? fromSockaddr(sa) : IPv4{};
}

std::uint16_t TcpConn::RemotePort() const {
  sockaddr_in sa{};
  return getName(fd_, true, sa) ? ntohs(sa.sin_port) : 0;
}

IPv4 TcpConn::LocalAddr() const {
  sockaddr_in sa{};
  return getName(fd_, false, sa) ? fromSockaddr(sa) : IPv4{};
}

std::uint16_t TcpConn::LocalPort() const {
  sockaddr_in sa{};
  return getName(fd_, false, sa) ? ntohs(sa.sin_port) : 0;
}

// ------------------------------------------------------------ TcpListener

TcpListener::TcpListener(int fd) : fd_(fd) {}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TcpListener> TcpListener::Listen(IPv4 addr, std::uint16_t port, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "listen tcp " + endpoint(addr, port) + ": " + errnoText(errno);
    return nullptr;
  }
  auto ln = std::make_unique<TcpListener>(fd);
  // Lets a restarted client take its port back while old connections linger
  // in TIME_WAIT; a port that another program listens on still fails.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = toSockaddr(addr, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    err = "listen tcp " + endpoint(addr, port) + ": bind: " + errnoText(errno);
    return nullptr;
  }
  return ln;
}

std::shared_ptr<TcpConn> TcpListener::Accept(std::string& err) {
  for (;;) {
    if (closed_.load()) {
      err = kClosedText;
      return nullptr;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (closed_.load()) {
        ::close(fd);
        err = kClosedText;
        return nullptr;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<TcpConn>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    err = closed_.load() ? kClosedText : "accept: " + errnoText(errno);
    return nullptr;
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // On Linux, shutdown of a listening socket wakes a thread blocked in accept.
  ::shutdown(fd_, SHUT_RDWR);
}

std::uint16_t TcpListener::Port() const {
  sockaddr_in sa{};
  return getName(fd_, false, sa) ? ntohs(sa.sin_port) : 0;
}

// -------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket(int fd) : fd_(fd) {}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<UdpSocket> UdpSocket::Open(IPv4 addr, std::uint16_t port, std::string& err,
                                           bool reuse) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "listen udp " + endpoint(addr, port) + ": " + errnoText(errno);
    return nullptr;
  }
  auto s = std::make_unique<UdpSocket>(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
    err = "setsockopt: " + errnoText(errno);
    return nullptr;
  }
  if (reuse) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_in sa = toSockaddr(addr, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    err = "listen udp " + endpoint(addr, port) + ": bind: " + errnoText(errno);
    return nullptr;
  }
  return s;
}

bool UdpSocket::SendTo(IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data,
                       std::string* err) {
  if (closed_.load()) {
    if (err) *err = kClosedText;
    return false;
  }
  sockaddr_in sa = toSockaddr(addr, port);
  ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r < 0) {
    if (err) *err = "write udp " + endpoint(addr, port) + ": " + errnoText(errno);
    return false;
  }
  return true;
}

bool UdpSocket::RecvFrom(std::vector<std::uint8_t>& out, IPv4& from,
                         std::chrono::milliseconds limit, std::string& err) {
  if (closed_.load()) {
    err = kClosedText;
    return false;
  }
  int p = pollFor(fd_, POLLIN, static_cast<int>(limit.count()));
  if (p == 0) {
    err = "i/o timeout";
    return false;
  }
  if (p < 0) {
    err = errnoText(errno);
    return false;
  }
  out.resize(65536);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) {
    err = closed_.load() ? kClosedText : errnoText(errno);
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(r));
  from = fromSockaddr(sa);
  return true;
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::uint16_t UdpSocket::LocalPort() const {
  sockaddr_in sa{};
  return getName(fd_, false, sa) ? ntohs(sa.sin_port) : 0;
}

// -------------------------------------------------------------- interfaces

bool ListInterfaces(std::vector<Interface>& out, std::string& err) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) {
    err = "route ip+net: " + errnoText(errno);
    return false;
  }
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    std::string name = it->ifa_name ? it->ifa_name : "";
    auto found = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
    if (found == out.end()) {
      out.push_back(Interface{name, {}, 0});
      found = out.end() - 1;
    }
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      found->v4.push_back(fromSockaddr(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ++found->v6;
    }
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace orvalis::net
