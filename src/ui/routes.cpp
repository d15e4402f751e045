#include "ui/routes.h"

#include "ui/files.h"

namespace orvalis::ui {

void registerFileRoutes(LocalServer& server) { server.SetFallback(ServeEmbeddedFile); }

void registerRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  (void)session;
  (void)urls;
  registerFileRoutes(server);
}

}  // namespace orvalis::ui
