#include "web/builtin_tables.h"

namespace orvalis::builtin {
namespace {

// Public addresses of the two hosting services' bot machines, and the
// addresses their games are reached at instead. Documentation ranges stand
// in until a deployment fills in its own.
constexpr const char* kUsaBot = "192.0.2.10";
constexpr const char* kEuroBot = "198.51.100.20";
constexpr const char* kUsaRelay = "203.0.113.10";
constexpr const char* kEuroRelay = "203.0.113.20";

constexpr int kEuroPorts[] = {6200, 6201, 6202, 6203, 6204, 6205, 6206, 6207, 6208};
constexpr int kUsaPorts[] = {6300, 6301, 6302, 6303, 6304, 6305, 6306, 6307, 6308, 6309};

}  // namespace

std::unordered_map<std::string, std::string> ThirdPartyBots() {
  return {{kUsaBot, "MMH-USA"}, {kEuroBot, "MMH-Euro"}};
}

std::unordered_map<std::string, std::string> AddressRewrites() {
  std::unordered_map<std::string, std::string> rows;
  for (int port : kEuroPorts) {
    rows[std::string(kEuroBot) + ":" + std::to_string(port)] =
        std::string(kEuroRelay) + ":" + std::to_string(port);
  }
  for (int port : kUsaPorts) {
    rows[std::string(kUsaBot) + ":" + std::to_string(port)] =
        std::string(kUsaRelay) + ":" + std::to_string(port);
  }
  return rows;
}

}  // namespace orvalis::builtin
