#pragma once
// Where the service lives. Fixed at build time (CMake cache variables
// ORVALIS_*_BASE_URL); library code takes them as parameters so tests and
// the stand-in service can point anywhere.

#include <string>

namespace orvalis {

struct ServiceURLs {
  std::string website;   // WebsiteBaseURL: the community website
  std::string connect;   // ConnectBaseURL: the connect API
  std::string gameList;  // GameListBaseURL: the game-list host
};

// The build's base settings.
inline ServiceURLs DefaultServiceURLs() {
  return {ORVALIS_WEBSITE_BASE_URL, ORVALIS_CONNECT_BASE_URL, ORVALIS_GAMELIST_BASE_URL};
}

}  // namespace orvalis
