/*
 * Window backend that shows nothing: RunWindow ignores its settings and fails.
 */
#include "window/window.h"

namespace orvalis::window {

Status RunWindow(const WindowSettings&) { return fail("no window support in this build"); }

}  // namespace orvalis::window
