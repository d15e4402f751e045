#include "ui/settings_routes.h"

#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "lists/list.h"
#include "util/text.h"
#include "web/service_state.h"
#include "web/web_client.h"
#include "ui/config.h"

namespace orvalis::ui {
namespace {

Json versionJSON(bool upToDate) { return Json{{"up_to_date", upToDate}}; }
Json motdJSON(const std::string& motd) { return Json{{"motd", motd}}; }
Json configJSON(const Config& c) { return Json{{"no_broadcast", c.NoBroadcast}}; }

}  // namespace

std::int32_t parseVersion(std::string_view body) {
  std::string_view s = trimSpace(body);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Magnitude up to one past the positive limit is enough to saturate.
  constexpr std::int64_t kCap = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > kCap) v = kCap;
  }
  if (negative) return static_cast<std::int32_t>(-v);  // -kCap is the lower limit
  return v >= kCap ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(v);
}

void registerNoticeRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  server.Handle("/version", [session, website = urls.website](const httplib::Request&, httplib::Response& res) {
    const std::string url = website + "/velbrook/orvalis_version.php";
    auto r = web::Get(url, web::kShortAnswerLimits);
    if (r.ok()) web::NoteServiceOk(url);
    else web::NoteServiceFailure(url, web::FailureOf(r), r.error());
    if (!r.ok()) {
      RespondJSON(res, ErrorResponse{"version check failed: " + r.error()});
      return;
    }
    const bool upToDate = parseVersion(*r) <= kClientVersion;
    if (session->desktop.versionChecked) session->desktop.versionChecked(upToDate);
    RespondJSON(res, versionJSON(upToDate));
  });
  server.Handle("/motd", [website = urls.website](const httplib::Request&, httplib::Response& res) {
    const std::string url = website + "/velbrook/orvalis_motd.php";
    auto r = web::Get(url, web::kShortAnswerLimits);
    if (r.ok()) web::NoteServiceOk(url);
    else web::NoteServiceFailure(url, web::FailureOf(r), r.error());
    RespondJSON(res, motdJSON(r.ok() ? std::string(trimSpace(*r)) : std::string()));
  });
}

void registerConfigRoutes(LocalServer& server, const std::shared_ptr<Session>& session) {
  server.Handle("/get-config", [](const httplib::Request&, httplib::Response& res) {
    RespondJSON(res, configJSON(ReadConfig()));
  });
  // Two quick changes must not leave the Host and the file disagreeing, so
  // changes run one at a time. Taken before the session lock.
  auto changeMu = std::make_shared<std::mutex>();
  server.Handle("/set-config", [session, changeMu](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard change(*changeMu);
    Config c = ReadConfig();
    c.NoBroadcast = FormValue(req, "no_broadcast") == "yes";
    {
      std::lock_guard lock(session->mu);
      if (session->host) session->host->SetNoBroadcast(c.NoBroadcast);
    }
    c.Write();
    res.status = 200;
  });
}

}  // namespace orvalis::ui
