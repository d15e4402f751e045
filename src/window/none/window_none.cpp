#include "window/window.h"

namespace orvalis::window {

Status RunWindow(const WindowSettings&) { return fail("no window support in this build"); }

Status OpenExternal(const std::string&) { return fail("no window support in this build"); }

void Present() {}

void Close(bool) {}

}  // namespace orvalis::window
