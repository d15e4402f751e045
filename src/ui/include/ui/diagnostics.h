#pragma once
// What a player sends to whoever helps: the log's folder opened in the
// file manager ("/open-log-folder"), and a plain-text report
// ("/diagnostics") that the page and the Windows window put on the
// clipboard. The report holds the version, the system, the game version,
// the status and the log's last lines: nothing the log does not already
// hold, so no key and no password.
//
// Threads: any (the loopback server's handlers, the window's thread).

#include <cstddef>
#include <memory>
#include <string>

#include "ui/server.h"
#include "ui/session.h"
#include "web/endpoints.h"

namespace orvalis::ui {

// The report's share of the log.
inline constexpr std::size_t kDiagnosticsLogLines = 200;

// The log's start line (after its tag): "Orvalis 1.0.0 on Debian 12.8
// (Linux … x86_64); website URL, connect URL, game list URL".
[[nodiscard]] std::string StartLine(const ServiceURLs& urls);

// The folder of the log file; empty when no folder is known.
[[nodiscard]] std::string LogFolder();
// A file:// address of a local path ("/home/a b" as file:///home/a%20b,
// "C:\Users" as file:///C:/Users).
[[nodiscard]] std::string FileURI(const std::string& path);
// The last n lines of the log, the rotated file's end first when the
// current one is shorter.
[[nodiscard]] std::string LogTail(std::size_t n);

[[nodiscard]] std::string DiagnosticsReport(Session& session, const ServiceURLs& urls);

void registerDiagnosticsRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls);

}  // namespace orvalis::ui
