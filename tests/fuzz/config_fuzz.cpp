// ReadConfig's decoding over any file content: it never throws, and gives
// the default unless the content is a JSON object whose "no_broadcast" is a
// boolean, which it then gives.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ui/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  orvalis::ui::Config got;
  bool threw = false;
  try {
    got = orvalis::ui::decodeConfig(content);
  } catch (...) {
    threw = true;
  }
  FUZZ_CHECK(!threw);

  bool want = false;
  const auto doc = nlohmann::json::parse(content, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("no_broadcast");
    if (it != doc.end() && it->is_boolean()) want = it->get<bool>();
  }
  FUZZ_CHECK(got.NoBroadcast == want);
  // What is written reads back as itself.
  FUZZ_CHECK(orvalis::ui::decodeConfig(orvalis::ui::EncodeConfig(got)).NoBroadcast == got.NoBroadcast);
  return 0;
}
