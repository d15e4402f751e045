#pragma once
// The session state that the loopback endpoints share. Written only by the
// login handler; nothing ever clears it. It keeps every Host of the run, so
// that an earlier login's Host (and the games it relays) lives on until the
// program ends and stops them all.
//
// Lock order: Session::mu, then a Host's mutex, then thirdPartyMu. Hold mu
// only for short sections, never during a request to the service.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "util/result.h"

namespace orvalis::ui {

// The service's answer to a login, which is also the session record and the
// page's reply.
struct LoginResult {
  std::string Name;
  std::int64_t SessionKey = 0;
  std::int32_t War3Version = 0;
  std::string Error;
};

// What the routes may ask of the desktop around the page. The program sets
// it from its window before the server starts; outside the program (tests of
// the routes) it stays empty, and a route must answer that it cannot.
struct Desktop {
  std::function<Status(const std::string& uri)> open;  // the system's opener
  std::function<void()> present;                       // the window to the front
  // Told by "/version" what the website publishes, so that a window without
  // the page (Windows) can offer the update too.
  std::function<void(bool upToDate)> versionChecked;
  std::function<void(bool ask)> close;                 // the window's close (ask: as the user's)
};

struct Session {
  std::mutex mu;
  std::shared_ptr<const LoginResult> loginResult;  // absent until the first login
  std::shared_ptr<Host> host;                      // absent until the first login
  std::vector<std::shared_ptr<Host>> hosts;        // every login's, newest last
  Desktop desktop;                                 // set before the server starts, then only read
};

}  // namespace orvalis::ui
