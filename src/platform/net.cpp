// The socket layer's loops and its error texts, the same on every system,
// over the calls of net_system.h.

#include "platform/net.h"

#include <algorithm>

#include "net_system.h"
#include "platform/socket_ops.h"

namespace orvalis::net {
namespace {

constexpr const char* kClosedText = "use of closed network connection";

std::string endpoint(IPv4 addr, std::uint16_t port) {
  return addr.String() + ":" + std::to_string(port);
}

// A socket's address, or 0.0.0.0:0 when it has none.
sys::Endpoint addressOf(int fd, bool peer) { return sys::SocketAddress(fd, peer).value_or(sys::Endpoint{}); }

// Reads the thread's last error code, so it must run right after the failed call, before another
// one can replace the code.
std::string lastErrorText() { return sys::ErrorText(sys::LastError()); }

Result<std::shared_ptr<TcpConn>> dial(IPv4 addr, std::uint16_t port,
                                      std::optional<std::chrono::milliseconds> limit) {
  if (auto ready = sys::Startup(); !ready) return fail(ready.error());
  const std::string what = "dial tcp " + endpoint(addr, port) + ": ";
  const int fd = sys::OpenSocket(sys::SocketKind::stream);
  if (fd < 0) return fail(what + lastErrorText());
  // The connection owns fd from here on, so each failed return below closes the socket through its
  // destructor.
  auto conn = std::make_shared<TcpConn>(fd);
  const sys::Outcome o = sys::Connect(fd, addr, port, limit);
  if (o.kind == sys::Outcome::timedOut) return fail(what + "i/o timeout");
  if (o.kind != sys::Outcome::done) return fail(what + sys::ErrorText(o.code));
  SetNoDelay(fd);
  return conn;
}

}  // namespace

// ---------------------------------------------------------------- TcpConn

TcpConn::TcpConn(int fd) : fd_(fd), deadline_(TimePoint::max().time_since_epoch().count()) {}

Result<std::shared_ptr<TcpConn>> TcpConn::Dial(IPv4 addr, std::uint16_t port) {
  return dial(addr, port, std::nullopt);
}

Result<std::shared_ptr<TcpConn>> TcpConn::DialTimeout(IPv4 addr, std::uint16_t port,
                                                      std::chrono::milliseconds limit) {
  return dial(addr, port, limit);
}

// The deadline is a point in time kept as a tick count, TimePoint::max() meaning none. It may be
// moved during a read: ReadSome loads it again each time round, so a receive already waiting meets
// the new value once its current wait ends.
void TcpConn::SetReadDeadline(TimePoint deadline) {
  deadline_.store(deadline.time_since_epoch().count());
}

// Returns as soon as some bytes have come, which may be fewer than n. The timeout last set on the
// socket is remembered in receiveTimeoutMicros_, which sys::Receive updates through a plain
// reference, so only one thread may read at a time.
Result<std::size_t> TcpConn::ReadSome(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    if (closed_.load()) return fail(kClosedText);
    const TimePoint deadline{TimePoint::duration(deadline_.load())};
    auto left = std::chrono::nanoseconds::max();
    if (deadline != TimePoint::max()) {
      left = deadline - std::chrono::steady_clock::now();
      if (left.count() <= 0) return fail("i/o timeout");
    }
    const sys::Outcome o = sys::Receive(fd_, buf, n, left, receiveTimeoutMicros_);
    if (o.kind == sys::Outcome::done) return o.count;
    // The wait ended: the deadline, which may have moved, is checked again.
    if (o.kind == sys::Outcome::again) continue;
    // Close shuts the socket down, which a waiting receive can see as the end of the stream, so
    // closed_ is tested before an end is reported as EOF.
    if (closed_.load()) return fail(kClosedText);
    if (o.kind == sys::Outcome::end) return fail("EOF");
    return fail(sys::ErrorText(o.code));
  }
}

// One deadline covers all the rounds, since it is a point in time and not a length. The end is
// told by ReadSome's exact text: with 8 bytes wanted, an end after 3 gives "unexpected EOF", an
// end before the first gives "EOF".
Status TcpConn::ReadFull(std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    Result<std::size_t> r = ReadSome(buf + got, n - got);
    if (!r) {
      if (got > 0 && r.error() == "EOF") return fail("unexpected EOF");
      return fail(r.error());
    }
    got += *r;
  }
  return {};
}

// The limit applies to each send, not to a whole Write, which may take several.
void TcpConn::SetWriteTimeout(std::chrono::milliseconds limit) { sys::SetWriteTimeout(fd_, limit); }

Status TcpConn::Write(std::span<const std::uint8_t> data) {
  // Held for the whole loop, so the bytes of two writers never mix even when one message takes
  // several sends.
  std::lock_guard lock(writeMu_);
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (closed_.load()) return fail(kClosedText);
    const sys::Outcome o = sys::Send(fd_, data.subspan(sent));
    if (o.kind == sys::Outcome::done) {
      sent += o.count;
    } else if (o.kind == sys::Outcome::timedOut) {  // the write timeout passed
      // Part of the data may have gone out already, and a later message would then follow a broken
      // one; closing makes later reads and writes fail instead.
      Close();
      return fail("i/o timeout");
    } else if (o.kind != sys::Outcome::again) {
      return fail(closed_.load() ? kClosedText : sys::ErrorText(o.code));
    }
  }
  return {};
}

Status TcpConn::Write(std::string_view data) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

IPv4 TcpConn::RemoteAddr() const { return addressOf(fd_, true).addr; }
std::uint16_t TcpConn::RemotePort() const { return addressOf(fd_, true).port; }
IPv4 TcpConn::LocalAddr() const { return addressOf(fd_, false).addr; }
std::uint16_t TcpConn::LocalPort() const { return addressOf(fd_, false).port; }
std::optional<std::chrono::microseconds> TcpConn::RoundTripTime() const { return sys::RoundTripTime(fd_); }

// ------------------------------------------------------------ TcpListener

TcpListener::TcpListener(int fd) : fd_(fd) {}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(IPv4 addr, std::uint16_t port) {
  if (auto ready = sys::Startup(); !ready) return fail(ready.error());
  const std::string what = "listen tcp " + endpoint(addr, port) + ": ";
  const int fd = sys::OpenSocket(sys::SocketKind::stream);
  if (fd < 0) return fail(what + lastErrorText());
  auto ln = std::make_unique<TcpListener>(fd);
  sys::KeepPort(fd);
  if (!sys::Bind(fd, addr, port) || !sys::StartListening(fd)) return fail(what + "bind: " + lastErrorText());
  return ln;
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return fail(kClosedText);
    const sys::Outcome o = sys::Accept(fd_, closed_);
    std::shared_ptr<TcpConn> conn;
    // Wrapped before closed_ is tested again: when Close ran during the accept, the new connection
    // is dropped here and its destructor closes the socket.
    if (o.kind == sys::Outcome::done) conn = std::make_shared<TcpConn>(o.socket);
    if (closed_.load()) return fail(kClosedText);
    if (conn) return conn;
    if (o.kind == sys::Outcome::again) continue;
    return fail("accept: " + sys::ErrorText(o.code));
  }
}

// After Listen with port 0 this gives the port that the system picked.
std::uint16_t TcpListener::Port() const { return addressOf(fd_, false).port; }

// -------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket(int fd) : fd_(fd) {}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(IPv4 addr, std::uint16_t port, bool reuse) {
  if (auto ready = sys::Startup(); !ready) return fail(ready.error());
  const std::string what = "listen udp " + endpoint(addr, port) + ": ";
  const int fd = sys::OpenSocket(sys::SocketKind::datagram);
  if (fd < 0) return fail(what + lastErrorText());
  auto s = std::make_unique<UdpSocket>(fd);
  if (!sys::AllowBroadcast(fd)) return fail("setsockopt: " + lastErrorText());
  if (reuse) sys::SharePort(fd);
  if (!sys::Bind(fd, addr, port)) return fail(what + "bind: " + lastErrorText());
  return s;
}

Status UdpSocket::SendTo(IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data) {
  if (closed_.load()) return fail(kClosedText);
  const sys::Outcome o = sys::SendTo(fd_, addr, port, data);
  if (o.kind != sys::Outcome::done) {
    return fail("write udp " + endpoint(addr, port) + ": " + sys::ErrorText(o.code));
  }
  return {};
}

// A timeout is a success holding an empty optional, so a caller can poll with short limits and
// still tell silence from a failed or closed socket.
Result<std::optional<Datagram>> UdpSocket::RecvFrom(std::chrono::milliseconds limit) {
  if (closed_.load()) return fail(kClosedText);
  Datagram d;
  const sys::Outcome o = sys::ReceiveFrom(fd_, d, limit);
  if (o.kind == sys::Outcome::done) return std::optional<Datagram>(std::move(d));
  if (closed_.load()) return fail(kClosedText);
  if (o.kind == sys::Outcome::timedOut) return std::optional<Datagram>();
  return fail(sys::ErrorText(o.code));
}

std::uint16_t UdpSocket::LocalPort() const { return addressOf(fd_, false).port; }

}  // namespace orvalis::net
