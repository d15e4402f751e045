#pragma once
// What Orvalis last heard from the game service: every request to it that
// the client makes anyway (the login, the sign-up, the validation) says how
// it went, and "/status" and the login's hint read it back. Nothing is sent
// to find out.
//
// Threads: any; a leaf lock of its own.

#include <string>

#include "ui/server.h"

namespace orvalis::ui {

enum class FailureKind { Unreachable, Timeout, Tls, NotService };

void NoteServiceOk();
void NoteServiceFailure(FailureKind kind, const std::string& text);

// "unreachable", "timeout", "tls", "not_service".
[[nodiscard]] const char* kindName(FailureKind kind);

// "/status"'s "service": {"reachable", "since", "last_ok", "last_error":
// {"kind", "text", "at"} or null}; times in ms since the epoch, null before
// the first request.
[[nodiscard]] Json ServiceStatusJSON();

}  // namespace orvalis::ui
