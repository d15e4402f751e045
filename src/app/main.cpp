#include <cstdlib>
#include <string>

#include "platform/folders.h"
#include "platform/log.h"
#include "platform/priority.h"
#include "platform/signals.h"
#include "platform/tasks.h"
#include "web/bot_tables.h"
#include "web/endpoints.h"
#include "app/launch.h"
#include "ui/diagnostics.h"

int main() {
  using namespace orvalis;
  signals::IgnoreBrokenPipe();
  // Before the first line, so that the file holds every line of the run.
  const auto logFolder = folders::UserLogDir();
  if (logFolder) log::StartFile(*logFolder);
  log::Line("starting up");
  if (!logFolder) log::Line("[main] warning: no folder for the log file; the log goes to standard error only");
  log::Printf("[main] %s", ui::StartLine(DefaultServiceURLs()).c_str());
  // Before any thread exists, so every thread inherits the handlers and an
  // early signal still closes the window.
  if (auto installed = signals::InstallQuitHandlers(); !installed) {
    log::Printf("[main] error: %s", installed.error().c_str());
  }

  // The game's packets first: the relay's threads start at the program's
  // priority, and everything this thread starts from now on (the loopback
  // server, the window and its web processes) gives way to them.
  priority::KeepGamePriority();
  priority::YieldToGame();

  // Not started: logged, and the tables stay empty.
  tasks::TaskGroup background;
  (void)background.Start("bot-tables", [url = DefaultServiceURLs().website](std::stop_token) {
    LoadThirdPartyBots(url);
  });

  if (auto started = ui::launchUI(); !started) {
    log::Printf("error starting ui: %s", started.error().c_str());
  }
  // launchUI has stopped the Hosts and the server. A table load still under
  // way is not waited for: its request cannot be cut short, and nothing it
  // does matters now. It, a stop that overran, and the libraries' own
  // threads simply end with the process; static destructors under them
  // would race.
  background.RequestStop();
  std::_Exit(0);
}
