#include "support/netns.h"

#include "platform/net.h"

namespace orvalis::testing {

bool InPrivateNetwork() {
  std::vector<net::Interface> ifs;
  std::string err;
  if (!net::ListInterfaces(ifs, err)) return false;
  for (const auto& i : ifs) {
    if (i.name != "lo") return false;
  }
  return true;
}

}  // namespace orvalis::testing
