#include "platform/signals.h"

#include <windows.h>

#include "platform/win32/quit_event.h"
#include "platform/win32/text.h"

namespace orvalis::signals {
namespace {

HANDLE quitEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  ::SetEvent(quitEvent);
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns: hold it until the
      // main thread has withdrawn the games and ended the process itself.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

// A send to a peer that has gone fails with an error on Windows anyway.
void IgnoreBrokenPipe() {}

Status InstallQuitHandlers() {
  if (quitEvent) return {};
  quitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!quitEvent) {
    return fail("CreateEvent: " + win32::ErrorText(::GetLastError()));
  }
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return fail("SetConsoleCtrlHandler: " + win32::ErrorText(::GetLastError()));
  }
  return {};
}

// Windows has no descriptor to watch; see QuitEvent.
int QuitFd() { return -1; }

void* QuitEvent() { return quitEvent; }

}  // namespace orvalis::signals
