#pragma once
// The desktop window: one embedded web view showing a given address.
//
// RunWindow runs the window's message loop on the calling thread, which must
// be the main thread, and returns once the window is closed or a quit
// signal (signals.h) arrives. Only that thread touches the toolkit.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orvalis::window {

// One relayed game's recent round-trip time, for a window without the
// page: x runs from 0 (the start of the span shown) to 1 (now), y in ms.
struct RttLine {
  std::vector<std::pair<float, float>> points;  // a negative y breaks the line
  std::vector<std::pair<float, float>> lost;    // x spans while the connection was lost
  std::vector<float> reconnects;                // x of each reconnect
  float top = 10;                               // ms at the top of the graph
};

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
  // Drawn below those lines, one small graph per relayed game, asked for
  // with them.
  std::function<std::vector<RttLine>()> rttLines;
  // Windows ends a windowed program at logoff or shutdown as soon as its
  // window has been told (WM_ENDSESSION), without closing it: this runs
  // first, on the window's thread, and does what the close would have done.
  // Linux sends SIGTERM instead, which ends the loop like a close.
  std::function<void()> onSessionEnd;
  // A window without the page offers the update as the page does: while
  // newVersion answers true (asked every second on the window's thread), it
  // says so with a button that runs openDownload there.
  std::function<bool()> newVersion;
  std::function<Status()> openDownload;
  // A window without the page offers what the page's settings do: the log's
  // folder opened in the file manager, and the diagnostics report (asked
  // for on the window's thread) put on the clipboard. Unset: no buttons.
  std::string logFolder;
  std::function<std::string()> diagnostics;
  // Asked on the window's thread when the user closes the window: which
  // game a close would drop the player from, in words, or empty when none.
  // Non-empty: the window shows it and asks first, "Keep playing" (the
  // default) or "Close anyway". Quit signals, console events and the end
  // of the session never ask.
  std::function<std::string()> closeWarning;
  // A window without the page (Windows) shows, when this is not empty, the
  // notice that another Orvalis of this user runs, with "Show the running
  // Orvalis" (showOther) and "Close this one" (a close). Asked when the
  // window opens and after each showOther, on the window's thread.
  std::function<std::string()> otherInstance;
  std::function<Status()> showOther;
};

// The window shows only its own address: a navigation may go to another
// page of the same origin (scheme, host and port) and nowhere else; new
// windows are never opened. Refusals are logged.
bool StaysOnPage(std::string_view page, std::string_view target);
// Whether target is the page's own address (its fragment aside): what the
// GTK window's frames may load, nothing else of the same origin either.
bool IsPageAddress(std::string_view page, std::string_view target);

// Asks the system to open an address outside the window: a file:// folder
// in the file manager, a web address in the browser. Any thread; fails when
// no window runs or the system refused.
Status OpenExternal(const std::string& uri);

// Brings the running window to the front (Windows: and opens the page in
// the browser again, where the player sees it). Any thread; nothing happens
// when no window runs.
void Present();

// Closes the running window from any thread: with ask, as the user's close
// does (asking first while closeWarning is not empty); without, at once.
// Nothing happens when no window runs.
void Close(bool ask);

// Fails when no window can be shown (no display, or a build without window
// support); succeeds after the window has closed.
Status RunWindow(const WindowSettings& settings);

}  // namespace orvalis::window
