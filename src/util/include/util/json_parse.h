#pragma once
// Parsing JSON that came from outside: invalid UTF-8 inside a string is
// taken as U+FFFD (one for each bad byte) instead of failing the whole
// document, and a document nested deeper than maxDepth is refused without
// building its deep part.

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvalis {

// Deeper than any answer the service gives needs.
inline constexpr int kMaxJsonDepth = 32;

// text with every invalid UTF-8 byte as U+FFFD, copied only when it has one.
[[nodiscard]] std::string_view validUtf8(std::string_view text, std::string& storage);

// The document, or the parser's error text ("… nested deeper than 32 levels"
// for one too deep).
Result<nlohmann::json> parseOutsideJson(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace orvalis
