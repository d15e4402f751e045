#pragma once
// The few socket calls that differ between the systems, beneath the loops of
// net.cpp that are the same on both (posix/net.cpp and win32/net.cpp each
// define them). A failure carries the system's own code (errno, or
// Winsock's), and ErrorText words it the way the log lines show it.
//
// Threads: any; each call is about one socket.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/net.h"
#include "util/result.h"

namespace orvalis::net::sys {

// What one call of the system came to.
struct Outcome {
  enum Kind {
    done,      // count bytes moved; for an accept, socket is the new one
    again,     // interrupted, or a wait ended early: try again
    end,       // the peer ended the stream
    timedOut,  // the call's own limit passed
    failed,    // code says why
  };
  Kind kind = done;
  std::size_t count = 0;
  int code = 0;
  int socket = -1;
};

enum class SocketKind { stream, datagram };

// Readies the socket library, once per process; the text of its failure
// stands alone.
Status Startup();
std::string ErrorText(int code);
// The code of the last failed call on this thread.
int LastError();

// A new socket, not inherited by child processes; -1 on failure.
int OpenSocket(SocketKind kind);
// A listener's hold on its port: a restarted client takes it back at once,
// while a port another program listens on still fails.
void KeepPort(int fd);
// Lets several test listeners share one UDP port.
void SharePort(int fd);
[[nodiscard]] bool AllowBroadcast(int fd);
[[nodiscard]] bool Bind(int fd, IPv4 addr, std::uint16_t port);
[[nodiscard]] bool StartListening(int fd);

// Connects a new stream socket, within limit if one is given (else the
// system's own limit), and leaves it blocking: done, timedOut or failed.
Outcome Connect(int fd, IPv4 addr, std::uint16_t port, std::optional<std::chrono::milliseconds> limit);
// One receive, waiting at most left (nanoseconds::max(): no limit). Where
// the system keeps a receive timeout on the socket, armedMicros is the one
// now set. done (count > 0), again, end or failed.
Outcome Receive(int fd, std::uint8_t* buf, std::size_t n, std::chrono::nanoseconds left,
                long long& armedMicros);
// One send: done (count), again, timedOut (the write timeout passed) or
// failed.
Outcome Send(int fd, std::span<const std::uint8_t> data);
void SetWriteTimeout(int fd, std::chrono::milliseconds limit);
// One accepted connection (done, its socket set up for use), or again for a
// connection that was gone before it was taken, or failed. closed is the
// listener's own flag, looked at before an accept starts.
Outcome Accept(int listener, const std::atomic<bool>& closed);
// One datagram into into.data (resized to what came) and into.from: done,
// timedOut or failed.
Outcome ReceiveFrom(int fd, Datagram& into, std::chrono::milliseconds limit);
// done or failed.
Outcome SendTo(int fd, IPv4 addr, std::uint16_t port, std::span<const std::uint8_t> data);

struct Endpoint {
  IPv4 addr;
  std::uint16_t port = 0;
};
// The peer's (or the local) IPv4 address and port.
std::optional<Endpoint> SocketAddress(int fd, bool peer);
// The round-trip time the system's TCP stack keeps for the connection,
// from the traffic it already carries; none where it does not say.
std::optional<std::chrono::microseconds> RoundTripTime(int fd);

inline sockaddr_in ToSockaddr(IPv4 addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, addr.b.data(), 4);
  return sa;
}

inline IPv4 FromSockaddr(const sockaddr_in& sa) {
  IPv4 ip;
  std::memcpy(ip.b.data(), &sa.sin_addr.s_addr, 4);
  return ip;
}

}  // namespace orvalis::net::sys
