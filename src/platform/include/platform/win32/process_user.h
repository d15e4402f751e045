#pragma once
// The Windows side of tcp_owner.h: whether a process runs as the user this
// process runs as (its token's user SID against ours).

#include "util/result.h"

namespace orvalis::net::win32 {

// Fails when the process cannot be opened or its token cannot be read:
// the caller takes that as another user's.
Result<bool> ProcessIsOwnUser(unsigned long pid);

}  // namespace orvalis::net::win32
