#pragma once
// Who on this machine has a UDP port open. The game client listens for LAN
// game adverts on port 6112 while it shows its Local Area Network screen, so
// this tells whether the adverts can be seen at all.
//
// Reads the system's socket table afresh on every call (Linux: /proc/net/udp
// and /proc/net/udp6, the owner found through /proc/*/fd where readable;
// Windows: GetExtendedUdpTable and the owning process's name): callers that
// ask often keep the answer for a while. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvalis::net {

struct UdpPortOwner {
  // The owning program's file name ("war3.exe"); empty where the system
  // does not say (another user's process, or a process Wine does not know).
  std::string program;
};

// The owner of a socket bound to this local port (any address, IPv4 or
// IPv6), or none when no socket is; fails when the table cannot be read.
Result<std::optional<UdpPortOwner>> FindUdpPortOwner(std::uint16_t port);

// The socket inodes bound to local port `port` in the text of one of Linux's
// /proc/net/udp or /proc/net/udp6 tables; lines that do not parse are
// skipped. Pure.
[[nodiscard]] std::vector<std::uint64_t> udpSocketInodes(std::string_view table, std::uint16_t port);

// The file name at the end of a program's path, with either separator
// ("C:\Games\war3.exe" and "/usr/bin/wine" alike).
[[nodiscard]] std::string programFileName(std::string_view path);

}  // namespace orvalis::net
