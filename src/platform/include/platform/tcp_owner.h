#pragma once
// Whose program holds the other end of a TCP connection made on this
// machine. The join listener hands every join the account's session key, and
// what it advertises any local user can read, so it takes joins only from
// programs of the user the client runs as.
//
// Asks the system afresh on every call (Linux: the kernel's socket diagnostics
// over netlink, the far socket's owner uid; Windows: GetExtendedTcpTable, the
// far socket's process and its token's user). Any thread.

#include <cstdint>

#include "platform/net.h"
#include "util/result.h"

namespace orvalis::net {

// A connection as its own end sees it.
struct TcpEnds {
  IPv4 localAddr;
  std::uint16_t localPort = 0;
  IPv4 remoteAddr;
  std::uint16_t remotePort = 0;
};

// True when the socket at the far end of `ends` belongs to this process's
// user, false when it belongs to another. Fails when the system cannot say
// (no such socket, the lookup refused, a process that cannot be opened);
// the caller takes that as another user's.
Result<bool> PeerIsOwnUser(const TcpEnds& ends);

// The same for an accepted connection.
Result<bool> PeerIsOwnUser(const TcpConn& conn);

}  // namespace orvalis::net
