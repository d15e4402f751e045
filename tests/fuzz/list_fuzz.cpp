// The poller's list decoding over any body. A website list gives one record
// per line that is not blank once trimmed of Unicode white space, and each
// record is exactly the line's complete leading hex pairs. A hive list that
// is a JSON array of strings gives one record per string, decoded the same
// way but untrimmed (a byte of invalid UTF-8 read as U+FFFD); any other
// body gives none.
//
// The input is used whole as each kind of body, and its lines are also
// wrapped into a JSON array so that the hive decoding gets past the parser.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "lists/list.h"
#include "util/text.h"

namespace {

using namespace orvalis;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The complete leading hex pairs of the text.
Bytes leadingPairs(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view body) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t nl = body.find('\n');
    out.push_back(body.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    body.remove_prefix(nl + 1);
  }
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void checkTrim(std::string_view text) {
  const std::string_view t = trimSpace(text);
  // A view into the text, with only white space cut on either side.
  FUZZ_CHECK(t.data() >= text.data() && t.data() + t.size() <= text.data() + text.size());
  const std::string_view before = text.substr(0, static_cast<std::size_t>(t.data() - text.data()));
  const std::string_view after = text.substr(before.size() + t.size());
  FUZZ_CHECK(trimSpace(t) == t);
  FUZZ_CHECK(trimSpace(before).empty() && trimSpace(after).empty());
  if (!t.empty()) FUZZ_CHECK(!asciiSpace(t.front()) && !asciiSpace(t.back()));
  for (char c : before) FUZZ_CHECK(c != 0 && (asciiSpace(c) || static_cast<unsigned char>(c) >= 0x80));
}

void checkWebsite(std::string_view body) {
  std::vector<Bytes> want;
  for (std::string_view line : lines(body)) {
    checkTrim(line);
    const std::string_view t = trimSpace(line);
    if (!t.empty()) want.push_back(leadingPairs(t));
  }
  if (want.size() > kMaxIntakeRecords) want.resize(kMaxIntakeRecords);
  FUZZ_CHECK(parseWebsiteList(body) == want);
}

void checkHive(std::string_view body) {
  std::vector<Bytes> want;
  // A bad byte in a string is read as U+FFFD, not a failed list.
  const auto doc = nlohmann::json::parse(replaceInvalidUtf8(body), nullptr, false);
  if (!doc.is_discarded() && doc.is_array()) {
    for (const auto& item : doc) {
      if (!item.is_string()) {
        want.clear();
        break;
      }
      want.push_back(leadingPairs(item.get_ref<const std::string&>()));
    }
  }
  if (want.size() > kMaxIntakeRecords) want.resize(kMaxIntakeRecords);
  FUZZ_CHECK(parseHiveList(body) == want);
}

// The lines as JSON strings, bytes kept as they are except what JSON must
// escape.
std::string asJsonArray(std::string_view body) {
  std::string out = "[";
  bool first = true;
  for (std::string_view line : lines(body)) {
    if (!first) out += ',';
    first = false;
    out += '"';
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += "\\u00";
        out += kDigits[u >> 4];
        out += kDigits[u & 15];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(decodeHex(body) == leadingPairs(body));
  checkWebsite(body);
  checkHive(body);

  const std::string wrapped = asJsonArray(body);
  checkHive(wrapped);
  // Valid UTF-8 lines make a valid array; each string is decoded untrimmed.
  const auto doc = nlohmann::json::parse(wrapped, nullptr, false);
  if (!doc.is_discarded()) {
    const std::vector<std::string_view> raw = lines(body);
    const std::vector<Bytes> records = parseHiveList(wrapped);
    FUZZ_CHECK(records.size() == std::min(raw.size(), kMaxIntakeRecords));
    for (std::size_t i = 0; i < records.size(); ++i) FUZZ_CHECK(records[i] == leadingPairs(raw[i]));
  }
  return 0;
}
