/*
 * Maps a request path to a stored name, chooses between 404, 304 and a body, and sends the body
 * gzip-compressed or unpacked. ServeEmbeddedFile drives the rest: storedName cleans the path, the
 * assets functions look it up, the date functions settle conditional requests and AcceptsGzip
 * picks the form of the body. The helpers keep no state of their own; the start time they share is
 * set once and then only read. Non-empty file bodies go out through content providers, which
 * httplib calls after the handler has returned, so each provider captures its data by value.
 */
#include "ui/files.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "ui/assets.h"

namespace orvalis::ui {
namespace {

// Whole seconds, so the value survives the trip through an HTTP date unchanged. A restart gives a
// later time, which makes copies cached from an earlier run out of date.
const std::time_t kProgramStart = std::time(nullptr);

// Sunday must come first: FormatHTTPDate indexes this with weekday's c_encoding, where Sunday is
// 0. Months are indexed from 0 as well, hence the minus and plus one where they are used.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "/a/./b/../c" -> "static/a/c"; ".." never climbs above the store folder.
std::string storedName(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With no part left to drop, ".." is ignored: "/../../x" gives "static/x", and "/" gives
      // just "static".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string name = "static";
  for (auto p : parts) {
    name += '/';
    name += p;
  }
  return name;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a coding's parameters leave it acceptable: its weight "q" is not
// zero. A weight that isn't one ("q=abc") counts as zero, the safe side.
// Read by hand: strtod would follow the user's locale.
bool acceptable(std::string_view params) {
  // No weight at all means acceptable. If "q" is given more than once, the last one decides.
  bool ok = true;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (p.empty() || (p[0] != 'q' && p[0] != 'Q')) continue;
    p = trim(p.substr(1));
    // Skips other parameters that merely start with q: "quality=1" leaves "uality=1" here, which
    // has no equals sign in front.
    if (p.empty() || p[0] != '=') continue;
    std::string_view q = trim(p.substr(1));
    bool digits = !q.empty() && (q[0] == '0' || q[0] == '1');
    bool nonzero = !q.empty() && q[0] == '1';
    // At most three decimals are taken, so a weight has up to five characters. "0.001" passes
    // through its last digit, "0.000" has no nonzero digit and fails, and "10" fails because its
    // second character isn't a dot.
    if (q.size() > 1) {
      digits = digits && q[1] == '.' && q.size() <= 5;
      for (char c : q.substr(std::min<std::size_t>(2, q.size()))) {
        digits = digits && c >= '0' && c <= '9';
        nonzero = nonzero || c != '0';
      }
    }
    ok = digits && nonzero;
  }
  return ok;
}

std::string contentType(std::string_view name) {
  auto dot = name.rfind('.');
  // The extension is compared as it stands, case included, so ".HTML" gets the generic type.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  // Empty means the header didn't name the coding, which differs from naming it with weight zero.
  std::optional<bool> gzip, any;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = lowerCase(trim(item.substr(0, semi)));
    bool q = acceptable(semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") gzip = q;
    if (coding == "*") any = q;
  }
  // An explicit gzip entry outranks the wildcard wherever it stands: "gzip;q=0, *" gives false,
  // while "*;q=0.5" alone gives true. A header with neither, or an empty one, gives false.
  if (gzip) return *gzip;
  return any.value_or(false);
}

std::time_t ProgramStartTime() { return kProgramStart; }

// Calendar arithmetic in UTC with <chrono>, the same on every system.
std::string FormatHTTPDate(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  // floor rounds towards the past, so times before 1970 still get a time of day that isn't
  // negative: -1 becomes 23:59:59 on 31 December 1969.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  char day[4] = {}, month[4] = {};
  int mday = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
  std::string s(text);
  // The seven conversions don't include %n. used stays 0 unless the literal GMT matched, so
  // comparing it with the length rejects a missing GMT as well as trailing text. The weekday must
  // be there but isn't compared with the date.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", day, &mday, month, &year, &hour, &min, &sec,
                  &used) != 7 ||
      used != static_cast<int>(s.size())) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(month) == kMonths[i]) mon = i;
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (mon < 0 || mday < 1 || mday > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  namespace c = std::chrono;
  // A day past the month's end rolls into the next month, as timegm does.
  const c::sys_days date =
      c::year{year} / c::month{static_cast<unsigned>(mon + 1)} / c::day{static_cast<unsigned>(mday)};
  const c::sys_seconds at = date + c::hours{hour} + c::minutes{min} + c::seconds{sec};
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

void ServeEmbeddedFile(const httplib::Request& req, httplib::Response& res) {
  std::string name = storedName(req.path);
  // A file wins over a folder of the same name. For "/" the name is "static", which is a folder,
  // so "static/index.html" is looked up next.
  if (!assets::StoredFile(name) && assets::AssetDir(name)) name += "/index.html";
  const assets::Entry* file = assets::StoredFile(name);
  if (!file) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Last-Modified", FormatHTTPDate(kProgramStart));
  // The reply's bytes depend on the request's Accept-Encoding.
  res.set_header("Vary", "Accept-Encoding");
  if (req.method == "GET" || req.method == "HEAD") {
    auto since = ParseHTTPDate(req.get_header_value("If-Modified-Since"));
    // A client that sends back the Last-Modified date it was given has an equal time and gets 304.
    // A missing or malformed header parses to nothing and leads to the full reply.
    if (since && kProgramStart <= *since) {
      res.status = 304;
      return;
    }
  }
  res.status = 200;
  if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
    // The stored bytes as they are: nothing to unpack or pack again. Given
    // as a provider of known length, so the server doesn't compress them.
    res.set_header("Content-Encoding", "gzip");
    // Copies only the view, not the compressed bytes.
    auto data = file->gzipped;
    res.set_content_provider(data.size(), contentType(name),
                             [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(reinterpret_cast<const char*>(data.data()) + offset, length);
                             });
    return;
  }
  auto unpacked = assets::Asset(name);
  if (!unpacked) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // Shared with the provider below, which needs the bytes after this function has returned.
  auto body = std::make_shared<std::string>(std::move(*unpacked));
  // Unpacked bytes exactly: httplib would compress a plain body on its own
  // whenever the header merely mentions gzip, even as "gzip;q=0".
  const std::size_t size = body->size();
  // An empty file has nothing for a provider to write, so it goes out as a plain empty body.
  if (size == 0) return res.set_content("", contentType(name));
  res.set_content_provider(size, contentType(name),
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

}  // namespace orvalis::ui
