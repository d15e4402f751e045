#pragma once
// The per-user marker of the first running Orvalis: a second start of the
// same user finds it held and can tell the player, instead of advertising
// every game a second time. The system lets go of it when the holder ends,
// a crash included.
//
// Linux: an flock(2)ed file in folders::UserRuntimeDir(), "instance.lock";
// Windows: a named mutex in the user's session, Local\zorvikhall-orvalis-USER.
//
// Threads: any; calls are serialized inside.

#include "util/result.h"

namespace orvalis::instance {

// Takes the marker when no other process holds it. True when this process
// holds it (now or from an earlier call, kept until it ends), false when
// another does. A later call may find the holder gone and take it.
Result<bool> HoldFirst();

}  // namespace orvalis::instance
