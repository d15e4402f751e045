#pragma once
// The desktop window: one embedded web view showing a given address.
//
// RunWindow runs the window's message loop on the calling thread, which must
// be the main thread, and returns once the window is closed or a quit
// signal (signals.h) arrives. Only that thread touches the toolkit.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvalis::window {

struct WindowSettings {
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool debug = false;  // the web view's developer tools
  // A window without the page (Windows: the page opens in the browser)
  // shows these lines, asked for again every second on the window's
  // thread. A window that shows the page ignores them.
  std::function<std::vector<std::string>()> statusLines;
  // Windows ends a windowed program at logoff or shutdown as soon as its
  // window has been told (WM_ENDSESSION), without closing it: this runs
  // first, on the window's thread, and does what the close would have done.
  // Linux sends SIGTERM instead, which ends the loop like a close.
  std::function<void()> onSessionEnd;
};

// The window shows only its own address: a navigation may go to another
// page of the same origin (scheme, host and port) and nowhere else; new
// windows are never opened. Refusals are logged.
bool StaysOnPage(std::string_view page, std::string_view target);
// Whether target is the page's own address (its fragment aside): what the
// GTK window's frames may load, nothing else of the same origin either.
bool IsPageAddress(std::string_view page, std::string_view target);

// Fails when no window can be shown (no display, or a build without window
// support); succeeds after the window has closed.
Status RunWindow(const WindowSettings& settings);

}  // namespace orvalis::window
