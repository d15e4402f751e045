#pragma once
// Hex, trimming and splitting of text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// The value of one hex digit (either case), or -1.
[[nodiscard]] int hexValue(char c);

// Two hex digits a byte, lower case unless upper.
[[nodiscard]] std::string encodeHex(std::span<const std::uint8_t> bytes, bool upper = false);

// The bytes of the leading run of whole hex pairs; decoding stops at the
// first character that is not a hex digit, and an odd last digit is dropped.
[[nodiscard]] std::vector<std::uint8_t> decodeHex(std::string_view text);

// Length of the valid UTF-8 sequence at text[i] (i < text.size()), or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] std::size_t utf8SequenceLength(std::string_view text, std::size_t i);
[[nodiscard]] bool isValidUtf8(std::string_view text);
// text with every byte that is not part of a valid sequence replaced by
// U+FFFD, one for each byte.
[[nodiscard]] std::string replaceInvalidUtf8(std::string_view text);

// text without leading and trailing Unicode white space (UTF-8); an invalid
// byte or an overlong form is never white space, so it stops the trim.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

// text without leading and trailing spaces and tabs.
[[nodiscard]] std::string_view trimBlanks(std::string_view text);

// Every piece between separators, empty ones included: "a::b" gives
// {"a", "", "b"}, "" gives {""}.
[[nodiscard]] std::vector<std::string> splitAll(std::string_view text, char sep);

// ASCII case-insensitive equality.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace orvalis
