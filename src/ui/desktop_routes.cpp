#include "ui/desktop_routes.h"

#include "platform/log.h"

namespace orvalis::ui {

std::string DownloadPage(const ServiceURLs& urls) { return urls.website + "/orvalis"; }

void registerDesktopRoutes(LocalServer& server, const std::shared_ptr<Session>& session, const ServiceURLs& urls) {
  server.Handle("/open-download", [session, page = DownloadPage(urls)](const httplib::Request&,
                                                                         httplib::Response& res) {
    if (!session->desktop.open) {
      RespondJSON(res, ErrorResponse{"cannot open the download page here"});
      return;
    }
    if (Status opened = session->desktop.open(page); !opened) {
      log::Printf("[ui] error opening the download page: %s", opened.error().c_str());
      RespondJSON(res, ErrorResponse{"cannot open the download page: " + opened.error()});
      return;
    }
    RespondJSON(res, SuccessResponse{true});
  });
}

}  // namespace orvalis::ui
