/*
 * Turns IPv4 addresses into dotted text and back. Parse accepts exactly the four-part decimal form
 * with nothing before or after it, so whatever String writes reads back as the same address.
 */
#include "platform/net.h"

namespace orvalis::net {

std::string IPv4::String() const {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::optional<IPv4> IPv4::Parse(std::string_view text) {
  IPv4 ip;
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Tested at each digit, so value stays small and cannot overflow: 256 fails at its third
      // digit (25 * 10 + 6), and 0001 at its fourth.
      if (++digits > 3 || value > 255) return std::nullopt;
      ++i;
    }
    ip.b[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

std::string FormatList(const std::vector<IPv4>& addrs) {
  std::string s = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) s += " ";
    s += addrs[i].String();
  }
  s += "]";
  return s;
}

}  // namespace orvalis::net
