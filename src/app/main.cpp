#include <cstdlib>
#include <string>
#include <thread>

#include "platform/log.h"
#include "platform/signals.h"
#include "platform/thread_name.h"
#include "web/bot_tables.h"
#include "web/endpoints.h"
#include "app/launch.h"

int main() {
  using namespace orvalis;
  signals::IgnoreBrokenPipe();
  log::Line("starting up");
  // Before any thread exists, so every thread inherits the handlers and an
  // early signal still closes the window.
  std::string err;
  if (!signals::InstallQuitHandlers(err)) log::Printf("[main] error: %s", err.c_str());

  std::thread([url = DefaultServiceURLs().website] {
    threads::SetName("bot-tables");
    LoadThirdPartyBots(url);
  }).detach();

  err = ui::launchUI();
  if (!err.empty()) log::Printf("error starting ui: %s", err.c_str());
  // Background tasks (loader, server, Host tasks) simply end with the
  // process; running static destructors under them would race.
  std::_Exit(0);
}
