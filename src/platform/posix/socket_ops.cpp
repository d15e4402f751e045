#include "platform/socket_ops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvalis::net {
namespace {

template <typename F>
long long retry(F f) {
  ssize_t n;
  do n = f();
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

int AcceptOn(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool WaitReady(int fd, bool forWrite, std::chrono::milliseconds limit) {
  const short events = forWrite ? POLLOUT : POLLIN;
  pollfd p{fd, events, 0};
  // Fixed once, so that signals restarting the poll can't stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return just before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // A hangup or error counts as ready, since the next receive or send then reports it without
    // blocking.
    if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

long long ReceiveSome(int fd, char* buf, std::size_t n) {
  return retry([&] { return ::recv(fd, buf, n, 0); });
}

long long SendSome(int fd, const char* buf, std::size_t n) {
  // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE instead of raising SIGPIPE.
  return retry([&] { return ::send(fd, buf, n, MSG_NOSIGNAL); });
}

long long PeekArrived(int fd, char* buf, std::size_t n) {
  const long long r = retry([&] { return ::recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT); });
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : r;
}

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void SetBacklog(int listener, int backlog) { ::listen(listener, backlog); }

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void CloseSocket(int fd) { ::close(fd); }

void SetNoDelay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool SocketName(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ip.clear();
  port = 0;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0 || ss.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace orvalis::net
