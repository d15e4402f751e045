#pragma once
// The program's visible shell: the loopback server and the window.

#include "util/result.h"

namespace orvalis::ui {

// Opens the loopback server, shows the window and runs its loop on the
// calling (main) thread. Returns once the window has closed, after the
// newest Host has withdrawn its games. Fatal start-up failures end the
// process with exit status 1 inside; what is left to fail is reported in
// the Status, which main logs.
Status launchUI();

}  // namespace orvalis::ui
