#include "lists/list.h"

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "platform/log.h"
#include "platform/priority.h"
#include "util/json_parse.h"
#include "util/text.h"
#include "web/service_state.h"
#include "web/web_client.h"

namespace orvalis {

// Blank lines take no room and are not counted. With room 1, "aa\n\nbb" gives one record and adds
// 1 to *leftOut.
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

namespace {

Result<std::shared_ptr<const std::string>> getList(const std::string& url, web::KeptList* kept) {
  if (kept) return kept->Get(url);
  auto r = web::Get(url);
  if (!r.ok()) return r.failure();
  return std::make_shared<const std::string>(std::move(*r));
}

}  // namespace

std::vector<Bytes> fetchWebsiteList(const ServiceURLs& urls, std::size_t room, std::size_t* leftOut,
                                    web::KeptList* kept, bool* fetched) {
  const std::string url = urls.website + "/velbrook/list.php";
  auto r = getList(url, kept);
  if (fetched) *fetched = r.ok();
  if (!r.ok()) {
    web::NoteServiceFailure(url, web::FailureOf(r), r.error());
    log::Printf("error listing vbk games: %s", r.error().c_str());
    return {};
  }
  web::NoteServiceOk(url);
  return parseWebsiteList(**r, room, leftOut);
}

std::vector<Bytes> fetchHiveList(const ServiceURLs& urls, std::size_t room, std::size_t* leftOut,
                                 web::KeptList* kept, bool* fetched) {
  const std::string url = urls.connect + "/games";
  auto r = getList(url, kept);
  if (fetched) *fetched = r.ok();
  if (!r.ok()) {
    web::NoteServiceFailure(url, web::FailureOf(r), r.error());
    log::Printf("error listing hive games: %s", r.error().c_str());
    return {};
  }
  bool bad = false;
  std::vector<Bytes> records = parseHiveList(**r, room, leftOut, &bad);
  if (bad) {
    if (fetched) *fetched = false;
    web::NoteServiceFailure(url, web::Failure::NotService, "the hive list is not a list of games");
  } else {
    web::NoteServiceOk(url);
  }
  return records;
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
    // Depth is 1 only inside the outer array, so a bare string as the whole document is refused.
    if (depth_ != 1) return scalar("string");
    if (records.size() < room_) records.push_back(decodeHex(s));
    else ++leftOut;
    return true;
  }
  // Returning false ends the parse, so key() and end_object() are not reached.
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
  // The depth picks the wording: 5 alone gives "expected an array of strings, got number",
  // ["aa",5] gives "expected a string in the array, got number".
  bool wrongType(const char* type) {
    error = depth_ == 0 ? std::string("expected an array of strings, got ") + type
                        : std::string("expected a string in the array, got ") + type;
    return false;
  }

  std::size_t room_;
  int depth_ = 0;
};

}  // namespace

std::vector<Bytes> parseHiveList(std::string_view body, std::size_t room, std::size_t* leftOut, bool* failed) {
  HiveReader reader(room);
  // A bad byte in one string spoils that record alone, not the list.
  std::string storage;
  nlohmann::json::sax_parse(validUtf8(body, storage), &reader);
  if (!reader.error.empty()) {
    log::Printf("error decoding hive games: %s", reader.error.c_str());
    if (failed) *failed = true;
    return {};
  }
  if (leftOut) *leftOut += reader.leftOut;
  return std::move(reader.records);
}

void runListCycles(const RecordSink& sink, const ServiceURLs& urls, Clock& clock, int cycles,
                   std::stop_token stop) {
  // The last reply of each list, for the next cycle's conditional request.
  web::KeptList websiteKept, hiveKept;
  for (int done = 0;;) {
    std::size_t leftOut = 0;
    bool websiteCame = false, hiveCame = false;
    std::vector<Bytes> records = fetchWebsiteList(urls, kMaxIntakeRecords, &leftOut, &websiteKept, &websiteCame);
    std::vector<Bytes> hive =
        fetchHiveList(urls, kMaxIntakeRecords - records.size(), &leftOut, &hiveKept, &hiveCame);
    if (websiteCame && hiveCame) web::NoteListsFetched();
    records.insert(records.end(), std::make_move_iterator(hive.begin()),
                   std::make_move_iterator(hive.end()));
    if (leftOut > 0) {
      log::Printf("warning: %zu listed games left out, more than %zu in one intake", leftOut,
                  kMaxIntakeRecords);
    }
    // Stopped during the fetches: the Host may have withdrawn its games.
    if (stop.stop_requested()) return;
    sink(records);
    if (cycles >= 0 && ++done >= cycles) return;
    if (!clock.SleepFor(kListPollInterval, stop)) return;
  }
}

void RunList(Host& host, ServiceURLs urls, std::stop_token stop) {
  // The Host starts its tasks at the game's priority; the lists can wait.
  priority::YieldToGame();
  runListCycles([&host](const std::vector<Bytes>& records) { host.SetGames(records); }, urls,
                RealClock(), -1, std::move(stop));
}

}  // namespace orvalis
