#pragma once
// URL form encoding ("application/x-www-form-urlencoded"), both ways.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// Escaped as in URL queries: unreserved bytes as they are, space as "+",
// every other byte as "%XY" (upper case).
[[nodiscard]] std::string QueryEscape(std::string_view value);

// "key=value&..." in the map's order, keys and values escaped.
[[nodiscard]] std::string EncodeForm(const std::map<std::string, std::string>& form);

// Query-style unescaping: "+" is a space, "%XY" a byte; a broken escape
// makes the whole text undecodable.
[[nodiscard]] std::optional<std::string> queryUnescape(std::string_view text);

// The first value of every field of "key=value&..."; a pair whose key or
// value does not unescape is left out.
[[nodiscard]] std::map<std::string, std::string, std::less<>> ParseForm(std::string_view body);

}  // namespace orvalis
