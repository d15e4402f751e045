#include "platform/socket_ops.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

namespace orvalis::net {
namespace {

// Widening through a signed type turns -1 into INVALID_SOCKET.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }

// Winsock's codes as the errno values that POSIX gives for the same cause.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNABORTED;  // reset before it was accepted
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAEACCES: return EPERM;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEINVAL: return EINVAL;
    case WSAEFAULT: return EFAULT;
    case WSAEBADF: return EBADF;
    case WSANOTINITIALISED: return EBADF;
    default: return EIO;
  }
}

// Shutting a listener down does not wake a Windows accept as it does a
// POSIX one: the listeners shut down are kept here, and an accept waits in
// short slices, looking here between them.
constexpr int kAcceptSliceMs = 50;
std::mutex shutMu;
std::set<SOCKET> shutListeners;  // shutMu

bool isShut(SOCKET s) {
  std::lock_guard lock(shutMu);
  return shutListeners.count(s) != 0;
}

}  // namespace

int AcceptOn(int listener) {
  WSAPOLLFD p{sock(listener), POLLRDNORM, 0};
  for (;;) {
    // Looked up before each poll, so a shutdown is noticed after about one slice at most.
    if (isShut(p.fd)) {
      errno = EINVAL;
      return -1;
    }
    p.revents = 0;
    int rc = ::WSAPoll(&p, 1, kAcceptSliceMs);
    if (rc > 0) break;
    if (rc < 0) {
      errno = errnoOf(::WSAGetLastError());
      return -1;
    }
  }
  SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    errno = errnoOf(::WSAGetLastError());
    return -1;
  }
  // Not inherited by programs this one starts (the browser).
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(static_cast<std::intptr_t>(s));
}

bool WaitReady(int fd, bool forWrite, std::chrono::milliseconds limit) {
  const SHORT events = forWrite ? POLLWRNORM : POLLRDNORM;
  WSAPOLLFD p{sock(fd), events, 0};
  // WSAPoll takes a negative time as an endless wait, so a limit of -5 ms becomes 0, a single
  // look; the upper bound keeps the value within an int.
  int ms = static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 1 << 30));
  int rc = ::WSAPoll(&p, 1, ms);
  return rc > 0 && (p.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

long long ReceiveSome(int fd, char* buf, std::size_t n) {
  // recv takes an int length, so one call asks for at most 1 GiB. For n above 0, a result of 0
  // means the peer has closed its side.
  int r = ::recv(sock(fd), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  if (r == SOCKET_ERROR) errno = errnoOf(::WSAGetLastError());
  return r;
}

long long SendSome(int fd, const char* buf, std::size_t n) {
  int r = ::send(sock(fd), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  if (r == SOCKET_ERROR) errno = errnoOf(::WSAGetLastError());
  return r;
}

long long PeekArrived(int fd, char* buf, std::size_t n) {
  // Winsock has no per-call "don't wait": only what FIONREAD says has
  // arrived is asked for, which a peek returns at once.
  u_long arrived = 0;
  if (::ioctlsocket(sock(fd), FIONREAD, &arrived) == SOCKET_ERROR) {
    errno = errnoOf(::WSAGetLastError());
    return -1;
  }
  if (arrived == 0) return 0;
  const int want = static_cast<int>(std::min<std::size_t>({n, static_cast<std::size_t>(arrived), 1 << 30}));
  int r = ::recv(sock(fd), buf, want, MSG_PEEK);
  if (r == SOCKET_ERROR) errno = errnoOf(::WSAGetLastError());
  return r;
}

// Winsock keeps the first listen's backlog; the build sets httplib's.
void SetBacklog(int listener, int backlog) { ::listen(sock(listener), backlog); }

void ShutdownWrite(int fd) { ::shutdown(sock(fd), SD_SEND); }

void ShutdownBoth(int fd) {
  // A listener has no peer, so its shutdown fails with WSAENOTCONN; that failure is what enters it
  // in the set.
  if (::shutdown(sock(fd), SD_BOTH) != 0 && ::WSAGetLastError() == WSAENOTCONN) {
    std::lock_guard lock(shutMu);
    shutListeners.insert(sock(fd));
  }
}

void CloseSocket(int fd) {
  {
    // Must come before closesocket: Windows can give the same handle value to a new socket, and a
    // stale entry would make AcceptOn refuse it.
    std::lock_guard lock(shutMu);
    shutListeners.erase(sock(fd));
  }
  ::closesocket(sock(fd));
}

void SetNoDelay(int fd) {
  BOOL yes = TRUE;
  ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool SocketName(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  // Cleared first, so a false return leaves an empty address and port 0.
  ip.clear();
  port = 0;
  int r = peer ? ::getpeername(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) return false;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) return false;
  ip = text;
  port = ntohs(sa.sin_port);
  return true;
}

}  // namespace orvalis::net
