/*
 * Any interface not named "lo" gives false, as does a failed listing; an empty list gives true.
 */
#include "support/netns.h"

#include "platform/net.h"

namespace orvalis::testing {

bool InPrivateNetwork() {
  const auto ifs = net::ListInterfaces();
  if (!ifs) return false;
  for (const auto& i : *ifs) {
    if (i.name != "lo") return false;
  }
  return true;
}

}  // namespace orvalis::testing
