#include "window/window.h"

namespace orvalis::window {

bool RunWindow(const WindowSettings&, std::string& err) {
  err = "no window support in this build";
  return false;
}

}  // namespace orvalis::window
