#pragma once
// SIGINT and SIGTERM close the window like the user would. The handlers only
// write to a pipe; the window's loop watches its read end.

#include "util/result.h"

namespace orvalis::signals {

// A write to a pipe or socket whose reader is gone fails with an error
// instead of ending the process (a log reader that died, a peer that left).
// First thing in main: the first log line may already meet a dead reader.
void IgnoreBrokenPipe();

// Call early in main, before any thread starts and before the window, so a
// signal that comes early is not lost.
Status InstallQuitHandlers();

// Readable once a quit signal has arrived; -1 before InstallQuitHandlers.
int QuitFd();

}  // namespace orvalis::signals
