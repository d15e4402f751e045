#pragma once
// The command line of a tool that a script starts: "--name value" pairs and
// bare flags, every value checked before the tool does anything.

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvalis::driver {

// A number option's default that says it must be given.
inline constexpr int kRequired = -1;

struct OptionTable {
  std::map<std::string, int> numbers{};  // name to default, or kRequired
  // Text options: name to default, or none when it must be given.
  std::map<std::string, std::optional<std::string>> words{};
  std::set<std::string> flags{};  // options without a value
};

struct Options {
  std::map<std::string, int> numbers;  // every number option, defaults filled in
  std::map<std::string, std::string> words;  // every text option, defaults filled in
  std::set<std::string> flags;               // those that were given

  [[nodiscard]] int number(const std::string& name) const { return numbers.at(name); }
  [[nodiscard]] const std::string& word(const std::string& name) const { return words.at(name); }
  [[nodiscard]] bool flag(const std::string& name) const { return flags.count(name) > 0; }
};

// The three options of every tool that drives a running client program
// (--ui-port, --standin-port, --client-pid), all required, and the tool's own.
inline std::map<std::string, int> withClientOptions(std::map<std::string, int> own) {
  own.insert({{"--ui-port", kRequired}, {"--standin-port", kRequired}, {"--client-pid", kRequired}});
  return own;
}

// None when an option is unknown or lacks its value, a number given is not
// a whole positive number, or a required option is missing.
inline std::optional<Options> parseOptions(int argc, char** argv, const OptionTable& table) {
  Options o;
  o.numbers = table.numbers;
  for (const auto& [name, value] : table.words) {
    if (value) o.words[name] = *value;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (table.flags.count(k)) {
      o.flags.insert(k);
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view v = argv[++i];
    if (table.words.count(k)) {
      o.words[k] = v;
      continue;
    }
    auto it = o.numbers.find(k);
    if (it == o.numbers.end()) return std::nullopt;
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
    it->second = n;
  }
  for (const auto& [name, value] : o.numbers) {
    if (value == kRequired) return std::nullopt;
  }
  for (const auto& [name, value] : table.words) {
    if (!o.words.count(name)) return std::nullopt;
  }
  return o;
}

}  // namespace orvalis::driver
