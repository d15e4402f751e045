#pragma once
// The system's secret store, which keeps the one password the player asked
// Orvalis to remember: on Linux the Secret Service through libsecret (GNOME
// Keyring, KWallet), on Windows the user's Credential Manager (a generic
// credential). Nothing of it is ever written to a file of this program's.
//
// At most one password is kept, for one account name; storing another
// replaces it. Without a session bus (no DBUS_SESSION_BUS_ADDRESS and no
// bus in XDG_RUNTIME_DIR) every call fails at once with the reason, never
// starting a bus of its own.
//
// Threads: any; the calls block while the store answers (a D-Bus call each
// on Linux).

#include <optional>
#include <string>

#include "util/result.h"

namespace orvalis::keyring {

// Nothing when the store answers; otherwise why not, in one line.
Status Answers();

// Keeps password for account, in place of whatever was kept before.
Status Store(const std::string& account, const std::string& password);

// The password kept for account; none when nothing is kept for it.
Result<std::optional<std::string>> Load(const std::string& account);

// Whether a password is kept for account (on Linux read and wiped at once).
Result<bool> Holds(const std::string& account);

// Removes the kept password, whichever account it is for; true when there
// was one.
Result<bool> Forget();

}  // namespace orvalis::keyring
