#pragma once
// The desktop window: one embedded web view showing a given address.
//
// RunWindow runs the window's message loop on the calling thread, which must
// be the main thread, and returns once the window is closed or a quit
// signal (signals.h) arrives. Only that thread touches the toolkit.

#include <string>

namespace orvalis::window {

struct WindowSettings {
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool debug = false;  // the web view's developer tools
};

// False with err when no window can be shown (no display, or a build
// without window support); true after the window has closed.
bool RunWindow(const WindowSettings& settings, std::string& err);

}  // namespace orvalis::window
