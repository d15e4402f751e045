#include "game/game_info.h"

#include <charconv>
#include <vector>

#include "util/text.h"
#include "web/bot_tables.h"

namespace orvalis {
namespace {

// A decimal integer with an optional sign and nothing else; 0 otherwise.
int portOrZero(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return 0;
  return value;
}

}  // namespace

std::pair<net::IPv4, int> remoteWith(const GameInfo& game,
                                     const std::unordered_map<std::string, std::string>& rewrite) {
  const std::string key = game.RemoteAddr.String() + ":" + std::to_string(game.RemotePort);
  auto it = rewrite.find(key);
  if (it != rewrite.end() && !it->second.empty()) {
    const std::vector<std::string> pieces = splitAll(it->second, ':');
    if (pieces.size() == 2) {
      // Rows are well-formed by construction; a bad address or port reads as
      // zero rather than failing the join here.
      return {net::IPv4::Parse(pieces[0]).value_or(net::IPv4{}), portOrZero(pieces[1])};
    }
  }
  return {game.RemoteAddr, game.RemotePort};
}

std::pair<net::IPv4, int> GameInfo::Remote() const { return remoteWith(*this, IPRewrite()); }

}  // namespace orvalis
