#include "ui/routes.h"

#include "ui/account_routes.h"
#include "ui/desktop_routes.h"
#include "ui/diagnostics.h"
#include "ui/files.h"
#include "ui/gamelist_routes.h"
#include "ui/settings_routes.h"
#include "ui/status_routes.h"

namespace orvalis::ui {

void registerFileRoutes(LocalServer& server) { server.SetFallback(ServeEmbeddedFile); }

void registerRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  // The endpoint groups follow "/" in this order as they are written:
  // account (/login, /signup, /validate), game lists (/games, /show),
  // notices (/version, /motd), /gameinfo, settings (/get-config, /set-config),
  // then /status, /open-download, /open-log-folder and /diagnostics, which
  // the page's table does not have.
  // Each takes the server, the session and the service URLs it needs.
  server.AllowImagesFrom({urls.website, urls.connect, urls.gameList});
  registerFileRoutes(server);
  registerAccountRoutes(server, session, urls);
  registerGameListRoutes(server, session, urls);
  registerNoticeRoutes(server, session, urls);
  registerGameInfoRoute(server, urls);
  registerConfigRoutes(server, session);
  registerStatusRoute(server, session);
  registerDesktopRoutes(server, session, urls);
  registerDiagnosticsRoutes(server, session, urls);
}

}  // namespace orvalis::ui
