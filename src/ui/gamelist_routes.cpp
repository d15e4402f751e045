#include "ui/gamelist_routes.h"

#include <charconv>
#include <ctime>
#include <string>

#include "web/service_state.h"
#include "web/web_client.h"
#include "lists/web_games.h"

namespace orvalis::ui {

std::uint32_t parseUID(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. The second test
  // keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return 0;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // Keeps the low 32 bits: "-1" becomes 4294967295 and "4294967297" becomes 1.
  return static_cast<std::uint32_t>(v);
}

void registerGameListRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  server.Handle("/games", [session, gameList = urls.gameList](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<Host> host;
    {
      std::lock_guard lock(session->mu);
      // The shared pointer keeps this Host alive after the lock is released, so gathering the
      // lists doesn't block other handlers.
      host = session->host;
    }
    if (!host) {
      RespondJSON(res, ToJSON(NewWebGamelist()));
      return;
    }
    auto appGames = getAppGames(gameList);
    RespondJSONText(res, WriteJSON(buildWebGamelist(host->ListGames(), appGames)));
  });
  server.Handle("/show", [session](const httplib::Request& req, httplib::Response& res) {
    const std::uint32_t uid = parseUID(FormValue(req, "uid"));
    {
      std::lock_guard lock(session->mu);
      // Without a Host the request does nothing and is still answered with 200.
      if (session->host) session->host->ShowOnly(uid);
    }
    res.status = 200;
  });
}

void registerGameInfoRoute(LocalServer& server, const ServiceURLs& urls) {
  server.Handle("/gameinfo", [website = urls.website](const httplib::Request& req, httplib::Response& res) {
    const std::string url = website + "/forum/slots_fast.php?id=" + web::QueryEscape(FormValue(req, "gameid")) +
                            "&time=" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // The website's markup on this origin: should anything ever open it as
    // a document, it gets an origin of its own and runs nothing.
    res.set_header("Content-Security-Policy", "sandbox");
    auto r = web::Get(url);
    if (r.ok()) web::NoteServiceOk(url);
    else web::NoteServiceFailure(url, web::FailureOf(r), r.error());
    if (!r.ok()) {
      RespondJSON(res, ErrorResponse{"failed to load slots: " + r.error()});
      return;
    }
    // A markup fragment for the page, never to be taken for JSON.
    res.status = 200;
    res.set_content(*r, "text/html; charset=utf-8");
  });
}

}  // namespace orvalis::ui
