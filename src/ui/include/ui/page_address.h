#pragma once
// The page's key and the file that hands the page's address to the
// player's own scripts and tests.
//
// The key is drawn anew at every start (128 bits from the system's random
// source). The window opens the page at "http://127.0.0.1:PORT/#key=KEY":
// the fragment never goes to a server, and the page sends the key back in
// the X-Orvalis-Key header. The same address goes to
// <UserRuntimeDir>/page-<pid>.url, which only the user may read, and is
// removed at exit.
//
// Threads: any; the file is written once at start and removed at the end.

#include <optional>
#include <string>

#include "util/result.h"

namespace orvalis::ui {

inline constexpr std::size_t kPageKeyBytes = 16;

Result<std::string> NewPageKey();

// "<base>/#key=<key>" for base "http://127.0.0.1:PORT".
[[nodiscard]] std::string PageAddress(const std::string& base, const std::string& key);

// Where this process's page address goes; none when the system names no
// per-user folder for it.
[[nodiscard]] std::optional<std::string> PageAddressPath();

// Writes the address to PageAddressPath (making its folder); the path.
Result<std::string> WritePageAddress(const std::string& address);
// Removes what WritePageAddress wrote, if anything; every way out of the
// program but a crash calls it. Failures are logged.
void RemovePageAddress();

}  // namespace orvalis::ui
