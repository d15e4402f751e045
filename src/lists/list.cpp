#include "lists/list.h"

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "platform/log.h"
#include "web/web_client.h"

namespace orvalis {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one UTF-8 sequence of s starting at i; returns its length, or 0
// for a byte that does not start a valid sequence (never white space).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) { r = b; return 1; }
  if ((b & 0xE0) == 0xC0) { n = 2; r = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; r = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; r = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  return n;
}

// Length of the white-space rune that ends s at position end, or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    char32_t r;
    if (decodeRune(s, end - n, r) == n) return isSpaceRune(r) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t r;
    std::size_t n = decodeRune(text, begin, r);
    if (n == 0 || !isSpaceRune(r)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = spaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

Bytes decodeHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<Bytes> parseWebsiteList(std::string_view body) {
  std::vector<Bytes> records;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = body.find('\n', start);
    const std::string_view line = trimSpace(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) records.push_back(decodeHex(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return records;
}

std::vector<Bytes> fetchWebsiteList(const ServiceURLs& urls) {
  web::Response r = web::Get(urls.website + "/velbrook/list.php");
  if (!r.ok()) {
    log::Printf("error listing vbk games: %s", r.error.c_str());
    return {};
  }
  return parseWebsiteList(r.body);
}

std::vector<Bytes> fetchHiveList(const ServiceURLs& urls) {
  web::Response r = web::Get(urls.connect + "/games");
  if (!r.ok()) {
    log::Printf("error listing hive games: %s", r.error.c_str());
    return {};
  }
  return parseHiveList(r.body);
}

std::vector<Bytes> parseHiveList(std::string_view body) {
  std::vector<Bytes> records;
  try {
    const auto doc = nlohmann::json::parse(body);
    if (doc.is_null()) return {};
    if (!doc.is_array()) {
      log::Printf("error decoding hive games: expected an array of strings, got %s", doc.type_name());
      return {};
    }
    for (const auto& item : doc) {
      if (!item.is_string()) {
        log::Printf("error decoding hive games: expected a string in the array, got %s",
                    item.type_name());
        return {};
      }
      records.push_back(decodeHex(item.get_ref<const std::string&>()));
    }
  } catch (const nlohmann::json::exception& e) {
    log::Printf("error decoding hive games: %s", e.what());
    return {};
  }
  return records;
}

void runListCycles(const RecordSink& sink, const ServiceURLs& urls, Clock& clock, int cycles) {
  for (int done = 0;;) {
    std::vector<Bytes> records = fetchWebsiteList(urls);
    std::vector<Bytes> hive = fetchHiveList(urls);
    records.insert(records.end(), std::make_move_iterator(hive.begin()),
                   std::make_move_iterator(hive.end()));
    sink(records);
    if (cycles >= 0 && ++done >= cycles) return;
    clock.SleepFor(kListPollInterval);
  }
}

void RunList(std::shared_ptr<Host> host, ServiceURLs urls) {
  runListCycles([&host](const std::vector<Bytes>& records) { host->SetGames(records); }, urls,
                RealClock(), -1);
}

}  // namespace orvalis
