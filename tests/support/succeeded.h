#pragma once
// A Result as a test assertion: ASSERT_TRUE(Succeeded(host.Start())) fails
// with the Result's error text.

#include <gtest/gtest.h>

#include "util/result.h"

namespace orvalis {

template <class T>
::testing::AssertionResult Succeeded(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error();
}

}  // namespace orvalis
