#pragma once
// A Result as a test assertion: ASSERT_TRUE(Succeeded(host.Start())) fails
// with the Result's error text.

#include <gtest/gtest.h>

#include <string>

#include "util/result.h"

namespace orvalis {

template <class T>
::testing::AssertionResult Succeeded(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error();
}

// What a request came to, for a failure message either way.
inline std::string Outcome(const Result<std::string>& r) { return r ? "answered: " + *r : r.error(); }

}  // namespace orvalis
