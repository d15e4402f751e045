#pragma once
// The loopback routes. Each group of endpoints has a registration function
// of its own; registerRoutes calls them in the order of the route table.

#include <memory>

#include "web/endpoints.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

void registerRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls);

// "/": the embedded files, for every path without a route of its own.
void registerFileRoutes(LocalServer& server);

}  // namespace orvalis::ui
