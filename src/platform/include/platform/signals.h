#pragma once
// SIGINT and SIGTERM close the window like the user would. The handlers only
// write to a pipe; the window's loop watches its read end.

#include <string>

namespace orvalis::signals {

// Call first in main, before any thread starts and before the window, so a
// signal that comes early is not lost.
bool InstallQuitHandlers(std::string& err);

// Readable once a quit signal has arrived; -1 before InstallQuitHandlers.
int QuitFd();

}  // namespace orvalis::signals
