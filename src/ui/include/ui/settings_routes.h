#pragma once
// "/version", "/motd" (notices from the website) and "/get-config",
// "/set-config" (the no-broadcast setting).

#include <cstdint>
#include <memory>
#include <string_view>

#include "web/endpoints.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

// This client's own version, compared with the one the website publishes.
inline constexpr std::int32_t kClientVersion = 2018101502;

void registerNoticeRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls);
void registerConfigRoutes(LocalServer& server, const std::shared_ptr<Session>& session);

// A published version number: trimmed, optional sign and digits only,
// saturating at the 32-bit limits; anything else is 0.
[[nodiscard]] std::int32_t parseVersion(std::string_view body);

}  // namespace orvalis::ui
