#pragma once
// The GTK window's context menu (GTK builds only), apart from the window so
// a test can hand it a menu.

#include <webkit2/webkit2.h>

namespace orvalis::window {

// Leaves only what acts on the page in place (copy, paste, selection,
// spelling, reload): nothing that opens, downloads or saves a link, an image
// or other media, nor any item not known here, such as one a later WebKit
// adds. A submenu left empty goes, and so do separators left at an end or
// side by side.
void PruneContextMenu(WebKitContextMenu* menu);

}  // namespace orvalis::window
