#include "host/game_info.h"

#include "service/bot_tables.h"

namespace orvalis {

std::pair<net::IPv4, int> GameInfo::Remote() const {
  const std::string key = RemoteAddr.String() + ":" + std::to_string(RemotePort);
  auto it = IPRewrite().find(key);
  if (it != IPRewrite().end() && !it->second.empty()) {
    const std::string& value = it->second;
    const std::size_t colon = value.find(':');
    if (colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
      // Rows are well-formed by construction; a bad address or port reads as
      // zero, as a parse of such text would give.
      net::IPv4 addr = net::IPv4::Parse(value.substr(0, colon)).value_or(net::IPv4{});
      int port = 0;
      const std::string portText = value.substr(colon + 1);
      try {
        std::size_t used = 0;
        port = std::stoi(portText, &used);
        if (used != portText.size()) port = 0;
      } catch (...) {
        port = 0;
      }
      return {addr, port};
    }
  }
  return {RemoteAddr, RemotePort};
}

}  // namespace orvalis
