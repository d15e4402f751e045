#pragma once
// What both web clients share of conditional requests.

#include <string>
#include <string_view>

namespace orvalis::web {

// A validator longer than this is not kept: no service needs it, and it
// would be sent back with every request.
inline constexpr std::size_t kMaxValidator = 1024;

// The header's value if it can be sent back as it came: not too long, and
// nothing in it that could end the header line.
inline std::string usableValidator(std::string_view value) {
  if (value.size() > kMaxValidator) return {};
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return {};
  }
  return std::string(value);
}

}  // namespace orvalis::web
