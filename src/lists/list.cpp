#include "lists/list.h"

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "platform/log.h"
#include "platform/thread_name.h"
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

std::vector<Bytes> parseWebsiteList(std::string_view body, std::size_t room, std::size_t* leftOut) {
  std::vector<Bytes> records;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = body.find('\n', start);
    const std::string_view line = trimSpace(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) {
      if (records.size() < room) records.push_back(decodeHex(line));
      else if (leftOut) ++*leftOut;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return records;
}

std::vector<Bytes> fetchWebsiteList(const ServiceURLs& urls, std::size_t room, std::size_t* leftOut) {
  web::Response r = web::Get(urls.website + "/velbrook/list.php");
  if (!r.ok()) {
    log::Printf("error listing vbk games: %s", r.error.c_str());
    return {};
  }
  return parseWebsiteList(r.body, room, leftOut);
}

std::vector<Bytes> fetchHiveList(const ServiceURLs& urls, std::size_t room, std::size_t* leftOut) {
  web::Response r = web::Get(urls.connect + "/games");
  if (!r.ok()) {
    log::Printf("error listing hive games: %s", r.error.c_str());
    return {};
  }
  return parseHiveList(r.body, room, leftOut);
}

namespace {

// Takes the hive list's strings as the parser meets them.
class HiveReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  HiveReader(std::size_t room) : room_(room) {}

  std::vector<Bytes> records;
  std::size_t leftOut = 0;
  std::string error;  // the decoding failure, empty when none
  bool isNull = false;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& s) override {
    if (depth_ != 1) return scalar("string");
    if (records.size() < room_) records.push_back(decodeHex(s));
    else ++leftOut;
    return true;
  }
  bool start_object(std::size_t) override { return wrongType("object"); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return wrongType("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool scalar(const char* type) {
    // A document that is just null lists nothing, without a complaint.
    if (depth_ == 0 && std::string_view(type) == "null") {
      isNull = true;
      return true;
    }
    return wrongType(type);
  }
  bool wrongType(const char* type) {
    error = depth_ == 0 ? std::string("expected an array of strings, got ") + type
                        : std::string("expected a string in the array, got ") + type;
    return false;
  }

  std::size_t room_;
  int depth_ = 0;
};

}  // namespace

std::vector<Bytes> parseHiveList(std::string_view body, std::size_t room, std::size_t* leftOut) {
  HiveReader reader(room);
  nlohmann::json::sax_parse(body, &reader);
  if (!reader.error.empty()) {
    log::Printf("error decoding hive games: %s", reader.error.c_str());
    return {};
  }
  if (leftOut) *leftOut += reader.leftOut;
  return std::move(reader.records);
}

void runListCycles(const RecordSink& sink, const ServiceURLs& urls, Clock& clock, int cycles) {
  for (int done = 0;;) {
    std::size_t leftOut = 0;
    std::vector<Bytes> records = fetchWebsiteList(urls, kMaxIntakeRecords, &leftOut);
    std::vector<Bytes> hive = fetchHiveList(urls, kMaxIntakeRecords - records.size(), &leftOut);
    records.insert(records.end(), std::make_move_iterator(hive.begin()),
                   std::make_move_iterator(hive.end()));
    if (leftOut > 0) {
      log::Printf("warning: %zu listed games left out, more than %zu in one intake", leftOut,
                  kMaxIntakeRecords);
    }
    sink(records);
    if (cycles >= 0 && ++done >= cycles) return;
    clock.SleepFor(kListPollInterval);
  }
}

void RunList(std::shared_ptr<Host> host, ServiceURLs urls) {
  threads::SetName("list-poller");
  runListCycles([&host](const std::vector<Bytes>& records) { host->SetGames(records); }, urls,
                RealClock(), -1);
}

}  // namespace orvalis
