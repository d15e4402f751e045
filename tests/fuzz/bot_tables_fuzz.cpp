// The third party bot table loader's parsing over any fetched body. Exactly
// the lines of the form "address label" (one space, neither side empty) add
// or replace rows, a later line winning; so no row it adds holds a space or a line feed, and
// the built-in rows are otherwise left alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fuzz_check.h"
#include "web/bot_tables.h"

namespace {

using Table = std::unordered_map<std::string, std::string>;

const Table& builtinRows() {
  static const Table rows = [] {
    orvalis::ResetThirdPartyBotsForTest();
    return orvalis::ThirdPartyBotsForTest();
  }();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  orvalis::ResetThirdPartyBotsForTest();
  orvalis::loadThirdPartyBotsFrom(body);
  const Table got = orvalis::ThirdPartyBotsForTest();

  Table want = builtinRows();
  std::string_view rest = body;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.find(' ', sp + 1) == std::string_view::npos && sp > 0 &&
        sp + 1 < line.size()) {
      want[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  FUZZ_CHECK(got == want);

  for (const auto& [key, label] : got) {
    auto builtin = builtinRows().find(key);
    if (builtin != builtinRows().end() && builtin->second == label) continue;
    FUZZ_CHECK(key.find_first_of(" \n") == std::string::npos);
    FUZZ_CHECK(label.find_first_of(" \n") == std::string::npos);
  }
  return 0;
}
