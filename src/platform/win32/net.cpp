// Winsock 2 behind the same promises as the POSIX sockets.
//
// Reads, accepts and datagram receives are overlapped operations waited on
// with the caller's limit, so a deadline needs no polling, and Close() wakes
// a blocked caller by cancelling every operation pending on the socket
// (CancelIoEx) after shutting it down: a read started after that fails at
// once. The socket handle itself lives until the destructor, as on POSIX.

#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "../net_system.h"
#include "platform/socket_ops.h"
#include "platform/win32/text.h"

namespace orvalis::net {
namespace {

// Orders a listener's Close against the start of an accept on it.
std::mutex listenerCloseMu;

// The descriptors of the shared interface are ints; a socket handle is an
// index into the process's handle table and fits one, as Winsock promises
// for compatibility.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }
int fdOf(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }

sys::Outcome failedWith(int code) { return {sys::Outcome::failed, 0, code}; }

bool setOption(SOCKET s, int level, int name, BOOL value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// One event per thread for its overlapped waits: a thread waits on one
// operation at a time.
HANDLE threadEvent() {
  struct Event {
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() {
      if (h) ::CloseHandle(h);
    }
  };
  thread_local Event e;
  return e.h;
}

// Runs one overlapped operation on s to its end, waiting up to limitMs
// (INFINITE for none). start begins it on the OVERLAPPED it is given and
// returns 0 when it completed at once, else its error (WSA_IO_PENDING while
// it runs). On timeout the operation is cancelled and reaped, so the
// OVERLAPPED and the buffer may go out of scope afterwards: timedOut then,
// unless the completion won the race with the cancel.
template <class Start>
sys::Outcome overlapped(SOCKET s, DWORD limitMs, Start start) {
  OVERLAPPED ov{};
  ov.hEvent = threadEvent();
  ::ResetEvent(ov.hEvent);
  DWORD bytes = 0, flags = 0;
  const int started = start(ov, bytes, flags);
  if (started != 0 && started != WSA_IO_PENDING) return failedWith(started);
  if (started == WSA_IO_PENDING && ::WaitForSingleObject(ov.hEvent, limitMs) == WAIT_TIMEOUT) {
    ::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
    if (::WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags)) return {sys::Outcome::done, bytes};
    const int e = ::WSAGetLastError();
    return e == WSA_OPERATION_ABORTED ? sys::Outcome{sys::Outcome::timedOut} : failedWith(e);
  }
  // Completed, at once or later; the completion is reaped for its count.
  if (::WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags)) return {sys::Outcome::done, bytes};
  return failedWith(::WSAGetLastError());
}

// The error of a Winsock call that returned its failure value.
int startError(int r) { return r == 0 ? 0 : ::WSAGetLastError(); }

// Milliseconds to wait for a time left, rounded up so that a wait never
// ends just before it; INFINITE for none.
DWORD msFor(std::chrono::nanoseconds left) {
  if (left == std::chrono::nanoseconds::max()) return INFINITE;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  return static_cast<DWORD>(std::clamp<long long>(ms.count() + 1, 1, 1 << 30));
}

}  // namespace

namespace sys {

Status Startup() {
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return fail("WSAStartup: " + win32::ErrorText(static_cast<DWORD>(result)));
  return {};
}

std::string ErrorText(int code) { return win32::ErrorText(static_cast<DWORD>(code)); }

int LastError() { return ::WSAGetLastError(); }

int OpenSocket(SocketKind kind) {
  const bool stream = kind == SocketKind::stream;
  SOCKET s = ::WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                          nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  if (!stream) {
    // An ICMP "port unreachable" for an earlier datagram would otherwise fail
    // the next receive with WSAECONNRESET.
    BOOL off = FALSE;
    DWORD ignored = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  }
  return fdOf(s);
}

// Windows lets a new listener take a port at once after the old one's
// connections; SO_REUSEADDR would instead let two programs share a port.
// Exclusive use keeps "a port another program listens on fails".
void KeepPort(int fd) { setOption(sock(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE); }

void SharePort(int fd) { setOption(sock(fd), SOL_SOCKET, SO_REUSEADDR, TRUE); }

bool AllowBroadcast(int fd) { return setOption(sock(fd), SOL_SOCKET, SO_BROADCAST, TRUE); }

bool Bind(int fd, IPv4 addr, std::uint16_t port) {
  sockaddr_in sa = ToSockaddr(addr, port);
  return ::bind(sock(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool StartListening(int fd) { return ::listen(sock(fd), SOMAXCONN) == 0; }

// Windows gives up on an unanswered connect after about 21 s, close to
// what Linux users see from their own default.
Outcome Connect(int fd, IPv4 addr, std::uint16_t port, std::optional<std::chrono::milliseconds> limit) {
  const SOCKET s = sock(fd);
  sockaddr_in sa = ToSockaddr(addr, port);
  if (!limit || limit->count() <= 0) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return failedWith(::WSAGetLastError());
    return {};
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return failedWith(e);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(limit->count() / 1000);
    tv.tv_usec = static_cast<long>((limit->count() % 1000) * 1000);
    int p = ::select(0, nullptr, &writable, &failed, &tv);
    if (p == 0) return {Outcome::timedOut};
    int soErr = 0;
    int len = sizeof soErr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (p < 0 || soErr != 0 || FD_ISSET(s, &failed)) {
      return failedWith(p < 0 ? ::WSAGetLastError() : (soErr != 0 ? soErr : WSAECONNREFUSED));
    }
  }
  nonBlocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return {};
}

Outcome Receive(int fd, std::uint8_t* buf, std::size_t n, std::chrono::nanoseconds left, long long&) {
  const SOCKET s = sock(fd);
  WSABUF wb{static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30)), reinterpret_cast<char*>(buf)};
  Outcome o = overlapped(s, msFor(left), [&](OVERLAPPED& ov, DWORD& bytes, DWORD& flags) -> int {
    return startError(::WSARecv(s, &wb, 1, &bytes, &flags, &ov, nullptr));
  });
  // A wait that timed out is tried again: the deadline may have moved.
  if (o.kind == Outcome::timedOut) return {Outcome::again};
  if (o.kind == Outcome::done && o.count == 0) return {Outcome::end};
  if (o.kind == Outcome::failed && o.code == WSAEDISCON) return {Outcome::end};
  return o;
}

Outcome Send(int fd, std::span<const std::uint8_t> data) {
  int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
  int r = ::send(sock(fd), reinterpret_cast<const char*>(data.data()), chunk, 0);
  if (r != SOCKET_ERROR) return {Outcome::done, static_cast<std::size_t>(r)};
  int e = ::WSAGetLastError();
  return e == WSAETIMEDOUT ? Outcome{Outcome::timedOut} : failedWith(e);
}

void SetWriteTimeout(int fd, std::chrono::milliseconds limit) {
  DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(sock(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

Outcome Accept(int listener, const std::atomic<bool>& closed) {
  const SOCKET ls = sock(listener);
  const int fd = OpenSocket(SocketKind::stream);
  if (fd < 0) return failedWith(::WSAGetLastError());
  const SOCKET s = sock(fd);
  char addrs[2 * (sizeof(sockaddr_in) + 16)];
  Outcome o = overlapped(ls, INFINITE, [&](OVERLAPPED& ov, DWORD& bytes, DWORD&) -> int {
    // Started only while the listener is open, so never on a handle number
    // that Close has given back.
    std::lock_guard lock(listenerCloseMu);
    if (closed.load()) return WSAENOTSOCK;
    if (::AcceptEx(ls, s, addrs, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16, &bytes, &ov)) return 0;
    return ::WSAGetLastError();
  });
  if (o.kind != Outcome::done) {
    ::closesocket(s);
    if (o.code == WSAECONNRESET || o.code == WSAECONNABORTED) return {Outcome::again};
    return o;
  }
  if (closed.load()) {
    ::closesocket(s);
    return failedWith(WSAENOTSOCK);
  }
  // Gives the accepted socket its addresses and the listener's options.
  ::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&ls), sizeof ls);
  SetNoDelay(fd);
  return {Outcome::done, 0, 0, fd};
}

Outcome ReceiveFrom(int fd, Datagram& into, std::chrono::milliseconds limit) {
  const SOCKET s = sock(fd);
  into.data.resize(65536);
  WSABUF wb{static_cast<ULONG>(into.data.size()), reinterpret_cast<char*>(into.data.data())};
  sockaddr_in sa{};
  INT len = sizeof sa;
  const DWORD ms = static_cast<DWORD>(std::max<long long>(limit.count(), 0));
  Outcome o = overlapped(s, ms, [&](OVERLAPPED& ov, DWORD& bytes, DWORD& flags) -> int {
    return startError(
        ::WSARecvFrom(s, &wb, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&sa), &len, &ov, nullptr));
  });
  if (o.kind != Outcome::done) {
    into.data.clear();
    return o;
  }
  into.data.resize(o.count);
  into.from = FromSockaddr(sa);
  return o;
}

Outcome SendTo(int fd, IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data) {
  sockaddr_in sa = ToSockaddr(addr, port);
  int r = ::sendto(sock(fd), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return r == SOCKET_ERROR ? failedWith(::WSAGetLastError()) : Outcome{Outcome::done, static_cast<std::size_t>(r)};
}

std::optional<Endpoint> SocketAddress(int fd, bool peer) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int r = peer ? ::getpeername(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) return std::nullopt;
  return Endpoint{FromSockaddr(sa), ntohs(sa.sin_port)};
}

// SIO_TCP_INFO and its version 0 reply, as Windows documents them
// (Windows 10 1703 and later); the MinGW headers do not have them.
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

std::optional<std::chrono::microseconds> RoundTripTime(int fd) {
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD got = 0;
  if (::WSAIoctl(sock(fd), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
      got < offsetof(TcpInfoV0, RttUs) + sizeof info.RttUs || info.RttUs == 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(info.RttUs);
}

}  // namespace sys

TcpConn::~TcpConn() {
  if (sock(fd_) != INVALID_SOCKET) ::closesocket(sock(fd_));
}

void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(sock(fd_), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(fd_)), nullptr);
}

TcpListener::~TcpListener() {
  if (sock(fd_) != INVALID_SOCKET && !closed_.load()) ::closesocket(sock(fd_));
}

// Unlike a POSIX shutdown, nothing short of closing a Windows listener
// stops it taking connections into its backlog (and holding its port), so
// Close closes it. The pending accept is cancelled first: an accept in
// flight can keep the socket, and its port, alive past closesocket.
void TcpListener::Close() {
  std::lock_guard lock(listenerCloseMu);
  if (closed_.exchange(true)) return;
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(fd_)), nullptr);
  ::closesocket(sock(fd_));
}

UdpSocket::~UdpSocket() {
  if (sock(fd_) != INVALID_SOCKET) ::closesocket(sock(fd_));
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(fd_)), nullptr);
}

Result<std::vector<Interface>> ListInterfaces() {
  std::vector<Interface> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_INCLUDE_ALL_INTERFACES;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r == ERROR_NO_DATA) return out;
  if (r != NO_ERROR) return fail("route ip+net: " + win32::ErrorText(r));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface i;
    i.name = a->FriendlyName ? win32::Utf8(a->FriendlyName) : std::string(a->AdapterName);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        i.v4.push_back(sys::FromSockaddr(*reinterpret_cast<const sockaddr_in*>(sa)));
      } else if (sa->sa_family == AF_INET6) {
        ++i.v6;
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace orvalis::net
