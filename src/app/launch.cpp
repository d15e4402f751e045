#include "app/launch.h"

#include <cstdlib>
#include <memory>

#include "platform/log.h"
#include "window/window.h"
#include "ui/routes.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

std::string launchUI() {
  auto session = std::make_shared<Session>();

  // Leaked on purpose: background handlers may still run while the process
  // ends, so the server is never torn down.
  auto* server = new LocalServer();
  std::string err;
  if (!server->Open(err)) {
    log::Printf("error starting local webserver: %s", err.c_str());
    std::_Exit(1);
  }
  registerRoutes(*server, session, DefaultServiceURLs());

  const std::string url = "http://" + server->Address();
  log::Printf("[ui] starting local webserver at %s", url.c_str());
  server->Start([](const std::string& why) {
    log::Printf("[ui] error: %s", why.c_str());
    std::_Exit(1);
  });

  window::WindowSettings settings;
  settings.title = "Orvalis";
  settings.url = url;
  settings.width = 800;
  settings.height = 600;
  settings.resizable = true;
  settings.debug = true;
  if (!window::RunWindow(settings, err)) {
    log::Printf("[ui] error: %s", err.c_str());
    std::_Exit(1);
  }

  std::lock_guard lock(session->mu);
  if (session->host) session->host->SetGames({});
  return {};
}

}  // namespace orvalis::ui
