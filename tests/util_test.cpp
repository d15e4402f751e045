#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/form.h"
#include "util/json_fields.h"
#include "util/result.h"
#include "util/text.h"

namespace orvalis {
namespace {

// A text with n separators gives n + 1 pieces: the two spaces in "a  b" make three, and the empty
// text makes one empty piece, not an empty list.
TEST(SplitAll, KeepsEveryPieceEmptyOnesToo) {
  struct Case {
    const char* text;
    char sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", ' ', {""}},
      {"a", ' ', {"a"}},
      {"1.2.3.4 label", ' ', {"1.2.3.4", "label"}},
      {"a  b", ' ', {"a", "", "b"}},
      {" a ", ' ', {"", "a", ""}},
      {"host:6112", ':', {"host", "6112"}},
      {"::", ':', {"", "", ""}},
  };
  for (const auto& [text, sep, want] : cases) EXPECT_EQ(splitAll(text, sep), want) << '"' << text << '"';
}

TEST(Trim, BlanksAreSpacesAndTabsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \t a b \t ", "a b"},
      {"\ta", "a"},
      {"\na\r", "\na\r"},  // line ends are not blanks
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimBlanks(in), want) << in;
}

TEST(Utf8, InvalidBytesBecomeOneReplacementEach) {
  constexpr std::string_view kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},  // two, three and four bytes
      {"a\xff" "b", "a" + std::string(kFFFD) + "b"},
      {"\xc0\xa0", std::string(kFFFD) + std::string(kFFFD)},          // overlong space
      {"\xe0\x80\xa0", std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},
      {"\xed\xa0\x80", std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},  // a surrogate
      {"\xf4\x90\x80\x80", std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},
      {"cut\xe2\x82", "cut" + std::string(kFFFD) + std::string(kFFFD)},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself stays
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(replaceInvalidUtf8(in), want) << in;
    EXPECT_EQ(isValidUtf8(in), in == want) << in;
  }
}

TEST(EqualsIgnoreCase, AsciiOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Application/X-WWW", "application/x-www"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("abc", "abd"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "ab"));
  // The second bytes, 0x84 and 0xa4, differ by 0x20, the same gap as between ASCII cases, so
  // folding that bit without a check for letters would call these equal.
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ beyond ASCII
}

TEST(QueryUnescape, UndoesQueryEscapeForEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string escaped = QueryEscape(all);
  // The round trip alone would miss a byte that was left raw and came back raw, so the escaped
  // text is first held to the permitted characters.
  EXPECT_EQ(escaped.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+%"),
            std::string::npos);
  EXPECT_EQ(queryUnescape(escaped), all);
}

TEST(QueryUnescape, BrokenEscapesDecodeToNothing) {
  // An empty optional is not an empty string: one broken escape discards the whole text, so "a%4"
  // does not give back its good "a".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a+b%20c", "a b c"},
      {"%41%62", "Ab"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4", std::nullopt},
      {"%G1", std::nullopt},
      {"%1G", std::nullopt},
      {"100%", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryUnescape(in), want) << in;
}

TEST(ReadField, AbsentOrNullHasNoValueWrongTypeIsAnError) {
  const auto doc = nlohmann::json::parse(R"({
    "s": "text", "b": true, "n": null, "i": -5, "big": 4294967296, "u": 65535, "f": 1.5, "neg": -1
  })");
  // Each check: what it reads, and the value or error text it must give.
  auto str = [&](const char* k) { return readField<std::string>(doc, k); };
  auto boolean = [&](const char* k) { return readField<bool>(doc, k); };
  auto i32 = [&](const char* k) { return readField<std::int32_t>(doc, k); };
  auto u16 = [&](const char* k) { return readField<std::uint16_t>(doc, k); };

  EXPECT_EQ(str("s").value(), "text");
  // The read succeeds here, and value() is itself an optional without content.
  EXPECT_EQ(str("missing").value(), std::nullopt);
  EXPECT_EQ(str("n").value(), std::nullopt);
  EXPECT_EQ(str("i").error(), "expected a string, got number");
  EXPECT_EQ(boolean("b").value(), true);
  EXPECT_EQ(boolean("s").error(), "expected a boolean, got string");
  EXPECT_EQ(i32("i").value(), -5);
  // Range faults share the wording of type faults. Plain narrowing would turn 4294967296 into 0
  // here, and -1 into 65535 in the 16-bit case below.
  EXPECT_EQ(i32("big").error(), "expected a 32-bit integer, got number");
  EXPECT_EQ(i32("f").error(), "expected a 32-bit integer, got number");
  EXPECT_EQ(i32("b").error(), "expected a 32-bit integer, got boolean");
  EXPECT_EQ(readField<std::int64_t>(doc, "big").value(), 4294967296LL);
  EXPECT_EQ(u16("u").value(), 65535);
  EXPECT_EQ(u16("neg").error(), "expected a 16-bit integer, got number");
  EXPECT_EQ(readField<std::uint32_t>(doc, "neg").error(), "expected a 32-bit integer, got number");

  // Fields of anything but an object are absent, in either kind of document.
  EXPECT_EQ(readField<std::string>(nlohmann::json::array({1}), "s").value(), std::nullopt);
  EXPECT_EQ(readField<std::string>(nlohmann::ordered_json::parse(R"({"s":"x"})"), "s").value(), "x");
}

TEST(Result, HoldsAValueOrAnErrorEvenForText) {
  // Value and error are both strings here, so only fail() tells the two apart.
  Result<std::string> good = std::string("body");
  Result<std::string> bad = fail("Get \"u\": refused");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "body");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Get \"u\": refused");

  // A Status made without arguments already means success.
  Status done;
  Status failed = fail("boom");
  EXPECT_TRUE(done.ok());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "boom");
}

}  // namespace
}  // namespace orvalis
