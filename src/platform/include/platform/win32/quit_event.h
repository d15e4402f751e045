#pragma once
// The Windows side of signals.h: console control events (Ctrl+C, Ctrl+Break,
// the console closing, log-off, shut-down) set this event, and the window's
// loop waits on it beside its messages.

namespace orvalis::signals {

// A manual-reset event handle (HANDLE); null before InstallQuitHandlers.
void* QuitEvent();

}  // namespace orvalis::signals
