#pragma once
// A Result as a test assertion: ASSERT_TRUE(Succeeded(host.Start())) fails
// with the Result's error text; EXPECT_EQ(ErrorOf(r), "EOF") checks a
// failure's text.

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

// The error text of a Result, empty for a success: a check of the text is
// then also a check that it failed.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? std::string() : r.error();
}

}  // namespace orvalis
