#pragma once
// "/open-download": the page's "Open download page" button. The window
// refuses to leave the page, so the system's browser opens the website's
// download page instead, through the session's Desktop.

#include <memory>
#include <string>

#include "web/endpoints.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

// The one address the route opens; nothing of the request goes into it.
[[nodiscard]] std::string DownloadPage(const ServiceURLs& urls);

void registerDesktopRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls);

}  // namespace orvalis::ui
