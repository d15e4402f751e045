// The command line of the tools that scripts start: what is taken, what is
// refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/options.h"

namespace orvalis::driver {
namespace {

// Takes the list by value because argv points into these strings, so they must stay alive and
// unmoved until parseOptions returns.
std::optional<Options> parse(std::vector<std::string> args) {
  // Fills argv[0], the program name's place. It must come before the pointers are taken, since an
  // insert can move the strings.
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // std::nullopt marks a word that must be given, while "" is a default. The three required
  // numbers are not listed here, so they come from withClientOptions.
  const OptionTable table{.numbers = withClientOptions({{"--seconds", 40}, {"--bare-pid", 0}}),
                        .words = {{"--fault", std::nullopt}, {"--tls-ca", ""}},
                        .flags = {"--check"}};
  return parseOptions(static_cast<int>(argv.size()), argv.data(), table);
}

// The smallest list that parses: without --client-pid or --fault it is refused.
const std::vector<std::string> kRequired = {"--ui-port", "1", "--standin-port", "2", "--client-pid", "3",
                                            "--fault", "stall"};

// Appends to a copy of a list that parses, so a refusal can only come from what was added.
std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> all = kRequired;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(DriverOptions, DefaultsGivenValuesAndFlags) {
  auto o = parse(kRequired);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->number("--ui-port"), 1);
  EXPECT_EQ(o->number("--standin-port"), 2);
  EXPECT_EQ(o->number("--client-pid"), 3);
  EXPECT_EQ(o->number("--seconds"), 40);
  EXPECT_EQ(o->number("--bare-pid"), 0);
  EXPECT_EQ(o->word("--fault"), "stall");
  EXPECT_EQ(o->word("--tls-ca"), "");
  EXPECT_FALSE(o->flag("--check"));

  // --check stands before another option to show that it takes no value: --seconds after it still
  // gets its 7.
  o = parse(with({"--check", "--seconds", "7", "--tls-ca", "ca.pem", "--bare-pid", "9"}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->number("--seconds"), 7);
  EXPECT_EQ(o->number("--bare-pid"), 9);
  EXPECT_EQ(o->word("--tls-ca"), "ca.pem");
  EXPECT_TRUE(o->flag("--check"));
}

TEST(DriverOptions, RefusesWhatItCannotTake) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // The first two lists are written out because with() can only add options, not drop one.
  const Case cases[] = {
      {"a required number missing", {"--ui-port", "1", "--standin-port", "2", "--fault", "stall"}},
      {"a required word missing", {"--ui-port", "1", "--standin-port", "2", "--client-pid", "3"}},
      {"an unknown option", with({"--colour", "3"})},
      {"a value missing at the end", with({"--seconds"})},
      {"zero", with({"--seconds", "0"})},
      {"a negative number", with({"--seconds", "-5"})},
      {"not a number", with({"--seconds", "ten"})},
      {"a number with more after it", with({"--seconds", "10s"})},
      {"a number past int", with({"--seconds", "99999999999"})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.args)) << c.what;
}

}  // namespace
}  // namespace orvalis::driver
