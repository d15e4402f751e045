#pragma once
// The system's application-data folders, where the configuration lives.
// On Linux they follow the XDG base directories: per user $XDG_CONFIG_HOME
// (default ~/.config), machine-wide the first entry of $XDG_CONFIG_DIRS
// (default /etc/xdg). Read from the environment at every call.

#include <optional>
#include <string>

namespace orvalis::folders {

// The per-user configuration folder; none when no home folder is known.
[[nodiscard]] std::optional<std::string> UserConfigDir();
// The machine-wide configuration folder.
[[nodiscard]] std::string MachineConfigDir();

}  // namespace orvalis::folders
