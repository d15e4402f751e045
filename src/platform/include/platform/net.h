#pragma once
// A small RAII layer over POSIX sockets and Winsock 2: blocking TCP and UDP,
// IPv4 only.
//
// A call that can fail returns a Result (or a Status) whose error text is
// worded for the log lines, e.g. "EOF", "i/o timeout". No call ever raises
// SIGPIPE. Close() may be called from any thread, any number of times;
// it wakes a reader blocked on the same object with a failure. The descriptor
// itself is released by the destructor, so a thread still inside a call never
// sees its descriptor reused.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvalis::net {

struct IPv4 {
  std::array<std::uint8_t, 4> b{};

  // Dotted decimal without leading zeros, e.g. "127.0.0.1".
  [[nodiscard]] std::string String() const;
  [[nodiscard]] static std::optional<IPv4> Parse(std::string_view text);
  [[nodiscard]] bool IsLoopback() const { return b[0] == 127; }
  friend bool operator==(const IPv4&, const IPv4&) = default;
};

inline constexpr IPv4 kAnyAddress{{0, 0, 0, 0}};
inline constexpr IPv4 kLoopback{{127, 0, 0, 1}};
inline constexpr IPv4 kBroadcast{{255, 255, 255, 255}};

// "[a.b.c.d e.f.g.h]", the way address lists appear in the log.
std::string FormatList(const std::vector<IPv4>& addrs);

class TcpConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects with the system's own connect timeout.
  static Result<std::shared_ptr<TcpConn>> Dial(IPv4 addr, std::uint16_t port);
  static Result<std::shared_ptr<TcpConn>> DialTimeout(IPv4 addr, std::uint16_t port,
                                                      std::chrono::milliseconds limit);

  // Reads exactly n bytes. Fails on end of stream ("EOF" before the first
  // byte, "unexpected EOF" after it), error, the read deadline or Close();
  // bytes read before a failure are lost.
  Status ReadFull(std::uint8_t* buf, std::size_t n);
  // Reads at least one byte (up to n): how many it read.
  Result<std::size_t> ReadSome(std::uint8_t* buf, std::size_t n);

  // Absolute deadline for reads; TimePoint::max() means none.
  void SetReadDeadline(TimePoint deadline);

  // A write that makes no progress for this long shuts the connection down
  // (the stream would be cut mid-packet anyway), so a peer that stops
  // reading can't hold a writer, and any lock it holds, for ever.
  void SetWriteTimeout(std::chrono::milliseconds limit);

  // Writes every byte before any other Write on this connection may start,
  // so two packets never interleave. Partial writes are continued.
  Status Write(std::span<const std::uint8_t> data);
  Status Write(std::string_view data);

  // Shuts the connection down both ways; readers and writers wake with a
  // failure. Idempotent and thread-safe.
  void Close();
  [[nodiscard]] bool IsClosed() const { return closed_.load(); }

  [[nodiscard]] IPv4 RemoteAddr() const;
  [[nodiscard]] std::uint16_t RemotePort() const;
  [[nodiscard]] IPv4 LocalAddr() const;
  [[nodiscard]] std::uint16_t LocalPort() const;
  // The TCP stack's own estimate of the round-trip time, measured on the
  // traffic the connection carries anyway (no probe is sent); none where
  // the system does not say. Any thread.
  [[nodiscard]] std::optional<std::chrono::microseconds> RoundTripTime() const;
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> deadline_;
  // The receive timeout now set on the socket, in microseconds (0: none),
  // where the system waits for a read deadline that way. Only the reader
  // touches it.
  long long receiveTimeoutMicros_ = 0;
  std::mutex writeMu_;
};

class TcpListener {
 public:
  explicit TcpListener(int fd);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on addr:port (port 0: the system chooses).
  static Result<std::unique_ptr<TcpListener>> Listen(IPv4 addr, std::uint16_t port);

  // Blocks until a connection arrives; fails on error or after Close().
  Result<std::shared_ptr<TcpConn>> Accept();
  void Close();
  [[nodiscard]] bool IsClosed() const { return closed_.load(); }
  [[nodiscard]] std::uint16_t Port() const;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// One datagram and where it came from.
struct Datagram {
  std::vector<std::uint8_t> data;
  IPv4 from;
};

class UdpSocket {
 public:
  explicit UdpSocket(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket on addr:port that may send to the limited broadcast address.
  // reuse lets several test listeners share one port.
  static Result<std::unique_ptr<UdpSocket>> Open(IPv4 addr, std::uint16_t port,
                                                 bool reuse = false);

  Status SendTo(IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data);
  // Receives one datagram. Nothing within the limit is no failure: an empty
  // optional then.
  Result<std::optional<Datagram>> RecvFrom(std::chrono::milliseconds limit);
  void Close();
  [[nodiscard]] std::uint16_t LocalPort() const;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// One network interface and its addresses, in the order the system lists
// them. IPv6 addresses are counted but not kept.
struct Interface {
  std::string name;
  std::vector<IPv4> v4;
  int v6 = 0;
};

// Every interface of the machine, whatever its state.
Result<std::vector<Interface>> ListInterfaces();

}  // namespace orvalis::net
