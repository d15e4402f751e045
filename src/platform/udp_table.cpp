// The parts of the UDP port owner lookup that are the same on every system.

#include <charconv>

#include "platform/udp_owner.h"

namespace orvalis::net {
namespace {

// Columns of a /proc/net/udp line: "sl local_address rem_address st
// tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...".
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kInodeColumn = 9;

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::uint64_t> udpSocketInodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> out;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    const auto cols = columns(line);
    if (cols.size() <= kInodeColumn) continue;
    // The local address is hex ADDRESS:PORT (32 hex digits of address in
    // the IPv6 table); the header line fails here.
    const std::string_view local = cols[kLocalColumn];
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto localPort = number<std::uint16_t>(local.substr(colon + 1), 16);
    const auto inode = number<std::uint64_t>(cols[kInodeColumn], 10);
    if (!localPort || !inode || *localPort != port) continue;
    out.push_back(*inode);
  }
  return out;
}

std::string programFileName(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

}  // namespace orvalis::net
