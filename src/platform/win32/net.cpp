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
#include <cstring>
#include <mutex>

#include "platform/win32/text.h"

namespace orvalis::net {
namespace {

constexpr const char* kClosedText = "use of closed network connection";

// Orders a listener's Close against the start of an accept on it.
std::mutex listenerCloseMu;

// The descriptors of the shared interface are ints; a socket handle is an
// index into the process's handle table and fits one, as Winsock promises
// for compatibility.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }
int fdOf(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }

bool startup(std::string& err) {
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) {
    err = "WSAStartup: " + win32::ErrorText(static_cast<DWORD>(result));
    return false;
  }
  return true;
}

std::string wsaText(int e) { return win32::ErrorText(static_cast<DWORD>(e)); }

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

bool getName(SOCKET s, bool peer, sockaddr_in& sa) {
  int len = sizeof sa;
  int r = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
               : ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  return r == 0 && sa.sin_family == AF_INET;
}

void noDelay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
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

enum class Wait { done, timeout, failed };

// Waits for an overlapped operation started on s, up to limitMs (INFINITE
// for none). On timeout the operation is cancelled and reaped, so the
// OVERLAPPED and the buffer may go out of scope afterwards.
Wait finish(SOCKET s, OVERLAPPED& ov, DWORD limitMs, DWORD& bytes, DWORD& flags, int& error) {
  DWORD w = ::WaitForSingleObject(ov.hEvent, limitMs);
  if (w == WAIT_TIMEOUT) {
    ::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
    // A completion may have won the race with the cancel: then it counts.
    if (::WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags)) return Wait::done;
    error = ::WSAGetLastError();
    return error == WSA_OPERATION_ABORTED ? Wait::timeout : Wait::failed;
  }
  if (::WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags)) return Wait::done;
  error = ::WSAGetLastError();
  return Wait::failed;
}

// Milliseconds to wait until deadline, rounded up so that a wait never ends
// just before it; INFINITE for none, 0 once it has passed.
DWORD msUntil(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count() + 1, 1 << 30));
}

}  // namespace

// ---------------------------------------------------------------- TcpConn

TcpConn::TcpConn(int fd) : fd_(fd), deadline_(TimePoint::max().time_since_epoch().count()) {}

TcpConn::~TcpConn() {
  if (sock(fd_) != INVALID_SOCKET) ::closesocket(sock(fd_));
}

std::shared_ptr<TcpConn> TcpConn::Dial(IPv4 addr, std::uint16_t port, std::string& err) {
  // Windows gives up on an unanswered connect after about 21 s, close to
  // what Linux users see from their own default.
  return DialTimeout(addr, port, std::chrono::milliseconds(0), err);
}

std::shared_ptr<TcpConn> TcpConn::DialTimeout(IPv4 addr, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::string& err) {
  if (!startup(err)) return nullptr;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = "dial tcp " + endpoint(addr, port) + ": " + wsaText(::WSAGetLastError());
    return nullptr;
  }
  auto conn = std::make_shared<TcpConn>(fdOf(s));
  sockaddr_in sa = toSockaddr(addr, port);
  if (limit.count() <= 0) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      err = "dial tcp " + endpoint(addr, port) + ": " + wsaText(::WSAGetLastError());
      return nullptr;
    }
    noDelay(s);
    return conn;
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      err = "dial tcp " + endpoint(addr, port) + ": " + wsaText(e);
      return nullptr;
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    int p = ::select(0, nullptr, &writable, &failed, &tv);
    if (p == 0) {
      err = "dial tcp " + endpoint(addr, port) + ": i/o timeout";
      return nullptr;
    }
    int soErr = 0;
    int len = sizeof soErr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (p < 0 || soErr != 0 || FD_ISSET(s, &failed)) {
      int why = p < 0 ? ::WSAGetLastError() : (soErr != 0 ? soErr : WSAECONNREFUSED);
      err = "dial tcp " + endpoint(addr, port) + ": " + wsaText(why);
      return nullptr;
    }
  }
  nonBlocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  noDelay(s);
  return conn;
}

void TcpConn::SetReadDeadline(TimePoint deadline) {
  deadline_.store(deadline.time_since_epoch().count());
}

std::size_t TcpConn::ReadSome(std::uint8_t* buf, std::size_t n, std::string& err) {
  const SOCKET s = sock(fd_);
  for (;;) {
    if (closed_.load()) {
      err = kClosedText;
      return 0;
    }
    const DWORD limit = msUntil(TimePoint{TimePoint::duration(deadline_.load())});
    if (limit == 0) {
      err = "i/o timeout";
      return 0;
    }
    WSABUF wb{static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30)), reinterpret_cast<char*>(buf)};
    OVERLAPPED ov{};
    ov.hEvent = threadEvent();
    ::ResetEvent(ov.hEvent);
    DWORD bytes = 0, flags = 0;
    int error = 0;
    Wait w = Wait::done;
    if (::WSARecv(s, &wb, 1, &bytes, &flags, &ov, nullptr) != 0) {
      error = ::WSAGetLastError();
      w = error == WSA_IO_PENDING ? finish(s, ov, limit, bytes, flags, error) : Wait::failed;
    } else {
      // Completed at once; the completion is still reaped for its count.
      w = ::WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags) ? Wait::done : Wait::failed;
      if (w == Wait::failed) error = ::WSAGetLastError();
    }
    if (w == Wait::timeout) {
      if (closed_.load()) {
        err = kClosedText;
        return 0;
      }
      continue;  // re-check the deadline, which may have moved
    }
    if (w == Wait::done && bytes > 0) return bytes;
    if (closed_.load()) {
      err = kClosedText;
    } else if (w == Wait::done) {
      err = "EOF";
    } else if (error == WSAEDISCON) {
      err = "EOF";
    } else {
      err = wsaText(error);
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
  DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(sock(fd_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

bool TcpConn::Write(std::span<const std::uint8_t> data, std::string* err) {
  std::lock_guard lock(writeMu_);
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (closed_.load()) {
      if (err) *err = kClosedText;
      return false;
    }
    int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1u << 30));
    int r = ::send(sock(fd_), reinterpret_cast<const char*>(data.data() + sent), chunk, 0);
    if (r == SOCKET_ERROR) {
      int e = ::WSAGetLastError();
      if (e == WSAETIMEDOUT) {  // the write timeout passed
        Close();
        if (err) *err = "i/o timeout";
        return false;
      }
      if (err) *err = closed_.load() ? kClosedText : wsaText(e);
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
  ::shutdown(sock(fd_), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(fd_)), nullptr);
}

IPv4 TcpConn::RemoteAddr() const {
  sockaddr_in sa{};
  return getName(sock(fd_), true, sa) ? fromSockaddr(sa) : IPv4{};
}

std::uint16_t TcpConn::RemotePort() const {
  sockaddr_in sa{};
  return getName(sock(fd_), true, sa) ? ntohs(sa.sin_port) : 0;
}

IPv4 TcpConn::LocalAddr() const {
  sockaddr_in sa{};
  return getName(sock(fd_), false, sa) ? fromSockaddr(sa) : IPv4{};
}

std::uint16_t TcpConn::LocalPort() const {
  sockaddr_in sa{};
  return getName(sock(fd_), false, sa) ? ntohs(sa.sin_port) : 0;
}

// ------------------------------------------------------------ TcpListener

TcpListener::TcpListener(int fd) : fd_(fd) {}

TcpListener::~TcpListener() {
  if (sock(fd_) != INVALID_SOCKET && !closed_.load()) ::closesocket(sock(fd_));
}

std::unique_ptr<TcpListener> TcpListener::Listen(IPv4 addr, std::uint16_t port, std::string& err) {
  if (!startup(err)) return nullptr;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = "listen tcp " + endpoint(addr, port) + ": " + wsaText(::WSAGetLastError());
    return nullptr;
  }
  auto ln = std::make_unique<TcpListener>(fdOf(s));
  // Windows lets a new listener take a port at once after the old one's
  // connections; SO_REUSEADDR would instead let two programs share a port.
  // Exclusive use keeps "a port another program listens on fails".
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa = toSockaddr(addr, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, SOMAXCONN) != 0) {
    err = "listen tcp " + endpoint(addr, port) + ": bind: " + wsaText(::WSAGetLastError());
    return nullptr;
  }
  return ln;
}

std::shared_ptr<TcpConn> TcpListener::Accept(std::string& err) {
  const SOCKET ls = sock(fd_);
  for (;;) {
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      err = "accept: " + wsaText(::WSAGetLastError());
      return nullptr;
    }
    auto conn = std::make_shared<TcpConn>(fdOf(s));
    char addrs[2 * (sizeof(sockaddr_in) + 16)];
    OVERLAPPED ov{};
    ov.hEvent = threadEvent();
    ::ResetEvent(ov.hEvent);
    DWORD bytes = 0, flags = 0;
    int error = 0;
    Wait w = Wait::done;
    bool pending = false;
    {
      // Started only while the listener is open, so never on a handle
      // number that Close has given back.
      std::lock_guard lock(listenerCloseMu);
      if (closed_.load()) {
        err = kClosedText;
        return nullptr;
      }
      if (!::AcceptEx(ls, s, addrs, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16, &bytes, &ov)) {
        error = ::WSAGetLastError();
        pending = error == WSA_IO_PENDING;
        if (!pending) w = Wait::failed;
      } else {
        w = ::WSAGetOverlappedResult(ls, &ov, &bytes, TRUE, &flags) ? Wait::done : Wait::failed;
        if (w == Wait::failed) error = ::WSAGetLastError();
      }
    }
    if (pending) w = finish(ls, ov, INFINITE, bytes, flags, error);
    if (closed_.load()) {
      err = kClosedText;
      return nullptr;
    }
    if (w != Wait::done) {
      if (error == WSAECONNRESET || error == WSAECONNABORTED) continue;
      err = "accept: " + wsaText(error);
      return nullptr;
    }
    // Gives the accepted socket its addresses and the listener's options.
    ::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&ls), sizeof ls);
    noDelay(s);
    return conn;
  }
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

std::uint16_t TcpListener::Port() const {
  sockaddr_in sa{};
  return getName(sock(fd_), false, sa) ? ntohs(sa.sin_port) : 0;
}

// -------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket(int fd) : fd_(fd) {}

UdpSocket::~UdpSocket() {
  if (sock(fd_) != INVALID_SOCKET) ::closesocket(sock(fd_));
}

std::unique_ptr<UdpSocket> UdpSocket::Open(IPv4 addr, std::uint16_t port, std::string& err,
                                           bool reuse) {
  if (!startup(err)) return nullptr;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = "listen udp " + endpoint(addr, port) + ": " + wsaText(::WSAGetLastError());
    return nullptr;
  }
  auto u = std::make_unique<UdpSocket>(fdOf(s));
  BOOL one = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    err = "setsockopt: " + wsaText(::WSAGetLastError());
    return nullptr;
  }
  if (reuse) {
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  }
  // An ICMP "port unreachable" for an earlier datagram would otherwise fail
  // the next receive with WSAECONNRESET.
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  sockaddr_in sa = toSockaddr(addr, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = "listen udp " + endpoint(addr, port) + ": bind: " + wsaText(::WSAGetLastError());
    return nullptr;
  }
  return u;
}

bool UdpSocket::SendTo(IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data,
                       std::string* err) {
  if (closed_.load()) {
    if (err) *err = kClosedText;
    return false;
  }
  sockaddr_in sa = toSockaddr(addr, port);
  int r = ::sendto(sock(fd_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                   0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r == SOCKET_ERROR) {
    if (err) *err = "write udp " + endpoint(addr, port) + ": " + wsaText(::WSAGetLastError());
    return false;
  }
  return true;
}

bool UdpSocket::RecvFrom(std::vector<std::uint8_t>& out, IPv4& from,
                         std::chrono::milliseconds limit, std::string& err) {
  const SOCKET s = sock(fd_);
  if (closed_.load()) {
    err = kClosedText;
    return false;
  }
  out.resize(65536);
  WSABUF wb{static_cast<ULONG>(out.size()), reinterpret_cast<char*>(out.data())};
  sockaddr_in sa{};
  INT len = sizeof sa;
  OVERLAPPED ov{};
  ov.hEvent = threadEvent();
  ::ResetEvent(ov.hEvent);
  DWORD bytes = 0, flags = 0;
  int error = 0;
  Wait w = Wait::done;
  if (::WSARecvFrom(s, &wb, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&sa), &len, &ov, nullptr) != 0) {
    error = ::WSAGetLastError();
    w = error == WSA_IO_PENDING
            ? finish(s, ov, static_cast<DWORD>(std::max<long long>(limit.count(), 0)), bytes, flags, error)
            : Wait::failed;
  } else {
    w = ::WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags) ? Wait::done : Wait::failed;
    if (w == Wait::failed) error = ::WSAGetLastError();
  }
  if (w != Wait::done) {
    out.clear();
    if (closed_.load()) {
      err = kClosedText;
    } else {
      err = w == Wait::timeout ? "i/o timeout" : wsaText(error);
    }
    return false;
  }
  out.resize(bytes);
  from = fromSockaddr(sa);
  return true;
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(fd_)), nullptr);
}

std::uint16_t UdpSocket::LocalPort() const {
  sockaddr_in sa{};
  return getName(sock(fd_), false, sa) ? ntohs(sa.sin_port) : 0;
}

// -------------------------------------------------------------- interfaces

bool ListInterfaces(std::vector<Interface>& out, std::string& err) {
  out.clear();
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
  if (r == ERROR_NO_DATA) return true;
  if (r != NO_ERROR) {
    err = "route ip+net: " + win32::ErrorText(r);
    return false;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface i;
    i.name = a->FriendlyName ? win32::Utf8(a->FriendlyName) : std::string(a->AdapterName);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        i.v4.push_back(fromSockaddr(*reinterpret_cast<const sockaddr_in*>(sa)));
      } else if (sa->sa_family == AF_INET6) {
        ++i.v6;
      }
    }
    out.push_back(std::move(i));
  }
  return true;
}

}  // namespace orvalis::net
