#pragma once
// Tests that advertise games send UDP to every interface and to the broadcast
// address: they must run in a private network namespace holding only "lo".

#include <gtest/gtest.h>

namespace orvalis::testing {

// True when the only network interface is the loopback one.
bool InPrivateNetwork();

}  // namespace orvalis::testing

#define REQUIRE_PRIVATE_NETWORK()                                                         \
  do {                                                                                    \
    if (!::orvalis::testing::InPrivateNetwork())                                          \
      GTEST_FAIL() << "run this test inside a private network namespace (unshare -rn), " \
                      "as ./test does";                                                   \
  } while (0)
