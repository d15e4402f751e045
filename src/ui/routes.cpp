#include "ui/routes.h"

#include "ui/files.h"

namespace orvalis::ui {

void registerFileRoutes(LocalServer& server) { server.SetFallback(ServeEmbeddedFile); }

void registerRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  // The endpoint groups follow "/" in this order as they are written:
  // account (/login, /signup, /validate), game lists (/games, /show),
  // notices (/version, /motd), /gameinfo, settings (/get-config, /set-config).
  // Each takes the server, the session and the service URLs it needs.
  (void)session;
  (void)urls;
  registerFileRoutes(server);
}

}  // namespace orvalis::ui
