#pragma once
// Secrets for this run of the program: bytes from the system's random
// source (getrandom on Linux, BCryptGenRandom on Windows) and their
// comparison in constant time.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvalis::secret {

// n random bytes as 2n lower-case hex digits.
Result<std::string> RandomHex(std::size_t n);

// Whether a equals b, in a time that depends only on their lengths, so that
// a caller guessing a key learns nothing from how long a refusal takes.
[[nodiscard]] bool EqualInConstantTime(std::string_view a, std::string_view b);

// Overwrites s's bytes with zeros, in a way the compiler keeps, and empties
// it: a password lives no longer than the request that needed it.
void Wipe(std::string& s);

}  // namespace orvalis::secret
