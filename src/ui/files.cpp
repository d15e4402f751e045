#include "ui/files.h"

#include <cstdio>
#include <vector>

#include "ui/assets.h"

namespace orvalis::ui {
namespace {

const std::time_t kProgramStart = std::time(nullptr);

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

std::string contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::time_t ProgramStartTime() { return kProgramStart; }

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  char day[4] = {}, month[4] = {};
  int mday = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", day, &mday, month, &year, &hour, &min, &sec,
                  &used) != 7 ||
      used != static_cast<int>(s.size())) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(month) == kMonths[i]) mon = i;
  if (mon < 0 || mday < 1 || mday > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return timegm(&tm);
}

void ServeEmbeddedFile(const httplib::Request& req, httplib::Response& res) {
  std::string name = storedName(req.path);
  std::string body, err;
  if (!assets::Asset(name, body, err)) {
    std::vector<std::string> entries;
    if (!assets::AssetDir(name, entries, err) || !assets::Asset(name + "/index.html", body, err)) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    name += "/index.html";
  }
  res.set_header("Last-Modified", FormatHTTPDate(kProgramStart));
  if (req.method == "GET" || req.method == "HEAD") {
    auto since = ParseHTTPDate(req.get_header_value("If-Modified-Since"));
    if (since && kProgramStart <= *since) {
      res.status = 304;
      return;
    }
  }
  res.status = 200;
  res.set_content(std::move(body), contentType(name));
}

}  // namespace orvalis::ui
