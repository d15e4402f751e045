#include "util/json_parse.h"

#include <string>

#include "util/text.h"

namespace orvalis {

std::string_view validUtf8(std::string_view text, std::string& storage) {
  if (isValidUtf8(text)) return text;
  storage = replaceInvalidUtf8(text);
  return storage;
}

Result<nlohmann::json> parseOutsideJson(std::string_view text, int maxDepth) {
  std::string storage;
  const std::string_view valid = validUtf8(text, storage);
  bool tooDeep = false;
  // A container opened at depth maxDepth is dropped with all it holds; the
  // parser itself keeps no more than a pointer a level.
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      if (depth >= maxDepth) {
        tooDeep = true;
        return false;
      }
    }
    return !tooDeep;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(valid, limit);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (tooDeep) return fail("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
  return doc;
}

}  // namespace orvalis
