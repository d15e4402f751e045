#pragma once
// "/games" (the three lists), "/show" (advertise one game only) and
// "/gameinfo" (the website's slot text of one game, passed through).

#include <cstdint>
#include <memory>
#include <string_view>

#include "web/endpoints.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

void registerGameListRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls);
void registerGameInfoRoute(LocalServer& server, const ServiceURLs& urls);

// A "uid" field: an optionally signed decimal integer taken as its low 32
// bits; anything else (or out of the 64-bit range) is 0.
[[nodiscard]] std::uint32_t parseUID(std::string_view text);

}  // namespace orvalis::ui
