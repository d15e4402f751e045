#include "ui/diagnostics.h"

#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/system.h"
#include "ui/status_routes.h"
#include "util/version.h"

namespace orvalis::ui {
namespace {

// The last n lines of text (each with its line break).
std::vector<std::string_view> lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t end = text.size();
  while (end > 0 && lines.size() < n) {
    // The line ending at end starts after the break before its own.
    const std::size_t before = end >= 2 ? text.rfind('\n', end - 2) : std::string_view::npos;
    const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
    lines.push_back(text.substr(from, end - from));
    end = from;
  }
  return {lines.rbegin(), lines.rend()};
}

}  // namespace

std::string StartLine(const ServiceURLs& urls) {
  std::string line = "Orvalis ";
  line += kReleaseVersion;
  line += " on ";
  line += platform::SystemText();
  line += "; website " + urls.website;
  line += ", connect " + urls.connect;
  line += ", game list " + urls.gameList;
  return line;
}

std::string LogFolder() {
  if (auto path = log::FilePath()) return files::Parent(*path);
  return folders::UserLogDir().value_or(std::string());
}

std::string FileURI(const std::string& path) {
  std::string uri = path.empty() || path[0] != '/' ? "file:///" : "file://";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      uri += '/';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '/' || c == ':') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

std::string LogTail(std::size_t n) {
  auto path = log::FilePath();
  if (!path) return {};
  std::string text;
  auto current = files::ReadAll(*path);
  if (current) text = std::move(*current);
  if (lastLines(text, n).size() < n) {
    if (auto older = files::ReadAll(*path + ".1")) text = *older + text;
  }
  std::string out;
  for (std::string_view line : lastLines(text, n)) out += line;
  return out;
}

std::string DiagnosticsReport(Session& session, const ServiceURLs& urls) {
  std::shared_ptr<const LoginResult> login;
  {
    std::lock_guard lock(session.mu);
    login = session.loginResult;
  }
  const auto logPath = log::FilePath();
  std::string report = "Orvalis ";
  report += kReleaseVersion;
  report += "\nSystem: ";
  report += platform::SystemText();
  report += "\nGame version: ";
  report += login ? gameVersionText(login->War3Version) : std::string("not logged in");
  report += "\nService: website " + urls.website;
  report += ", connect " + urls.connect;
  report += ", game list " + urls.gameList;
  report += "\nLog file: ";
  report += logPath ? *logPath : std::string("none");
  report += "\n\nStatus:\n";
  report += statusJSON(collectStatus(session)).dump(2);
  report += "\n\nThe log's last " + std::to_string(kDiagnosticsLogLines) + " lines:\n";
  report += LogTail(kDiagnosticsLogLines);
  return report;
}

void registerDiagnosticsRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  // Opens this one folder, whatever the request says.
  server.Handle("/open-log-folder", [session](const httplib::Request&, httplib::Response& res) {
    const std::string folder = LogFolder();
    if (folder.empty()) return RespondJSON(res, ErrorResponse{"Error opening the log folder: no log folder."});
    if (!session->desktop.open) {
      return RespondJSON(res, ErrorResponse{"Error opening the log folder: no window to open it from."});
    }
    log::Printf("[ui] opening the log folder %s", folder.c_str());
    if (Status opened = session->desktop.open(FileURI(folder)); !opened) {
      return RespondJSON(res, ErrorResponse{"Error opening the log folder: " + opened.error() + "."});
    }
    RespondJSON(res, SuccessResponse{true});
  });

  server.Handle("/diagnostics", [session, urls](const httplib::Request&, httplib::Response& res) {
    res.set_content(DiagnosticsReport(*session, urls), "text/plain; charset=utf-8");
  });
}

}  // namespace orvalis::ui
