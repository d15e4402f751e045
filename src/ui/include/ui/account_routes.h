#pragma once
// "/login", "/signup" and "/validate": the account actions, forwarded to the
// service's connect API. A successful login stores the session, creates its
// Host, starts the list poller and applies the stored no-broadcast setting;
// what the login form remembers is in ui/account_memory.h, whose routes are
// registered here too, since they log in the same way.
//
// Passwords, session keys and validation keys never reach the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/host.h"
#include "web/endpoints.h"
#include "ui/account_memory.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

struct AccountOptions {
  // Creates the Host of a login; a failure ends the process.
  std::function<Result<std::shared_ptr<Host>>(std::int32_t, std::string, std::int64_t)> newHost;
  HostOptions hostOptions;  // used when newHost is empty
  // The remembered password's store; the system's when empty.
  PasswordStore passwordStore;
};

void registerAccountRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls,
                           AccountOptions options = {});

Json ToJSON(const LoginResult& r);

}  // namespace orvalis::ui
