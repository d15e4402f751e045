#pragma once
// Who may have written a machine-wide file (files::ReadMachineFile): its
// owner must be one that only an administrator or the system can give it.

#include <windows.h>

namespace orvalis::win32 {

// The Administrators group (the owner of whatever an elevated administrator
// writes), SYSTEM, TrustedInstaller, the built-in Administrator account, or
// this process's own account when it is an administrator's (elevated, or
// with the filtered token of one). Any other account, a group anyone is in
// or a standard user, is not.
[[nodiscard]] bool TrustedFileOwner(PSID owner);

}  // namespace orvalis::win32
