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

// The per-user folder of this program's files that live only while it runs:
// on Linux $XDG_RUNTIME_DIR/orvalis, or zorvikhall/orvalis in the per-user
// configuration folder when XDG_RUNTIME_DIR is unset; on Windows
// %LOCALAPPDATA%\zorvikhall\orvalis. None when no such folder is known.
[[nodiscard]] std::optional<std::string> UserRuntimeDir();

// The per-user folder of the log file: on Linux zorvikhall/orvalis in
// $XDG_STATE_HOME (default ~/.local/state), on Windows
// %LOCALAPPDATA%\zorvikhall\orvalis. None when no such folder is known.
[[nodiscard]] std::optional<std::string> UserLogDir();

}  // namespace orvalis::folders
