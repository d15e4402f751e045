#pragma once
// "/status": what Orvalis sees, for the player who wonders why the game
// does not list the games: whether the game is on its Local Area Network
// screen (a program holds UDP port 6112), what is advertised and where, and
// the live connections. The Windows window shows the same in short lines.
//
// Nothing here costs anything until someone asks: the socket table is read
// only on a request, at most once a second; the Host and the Connections
// are read under their own locks, briefly.
//
// Threads: any (the loopback server's handlers, the window's thread).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "platform/log.h"
#include "host/host.h"
#include "ui/server.h"
#include "ui/session.h"
#include "web/service_state.h"

namespace orvalis::ui {

// The game client listens here for LAN adverts while on its LAN screen.
inline constexpr std::uint16_t kLanScreenPort = 6112;
// The socket table is read at most this often, however many ask.
inline constexpr auto kLanScreenEvery = std::chrono::seconds(1);

inline constexpr const char* kOnLanScreen = "Warcraft III is on the Local Area Network screen";
inline constexpr const char* kNotOnLanScreen = "Open Local Area Network in Warcraft III to see the games here";

struct LanScreen {
  bool listening = false;
  std::string program;  // who listens, where the system says
  std::string error;    // the socket table could not be read
};

// The LAN screen, from the socket table read at most once per kLanScreenEvery
// (a later caller within that time gets the same answer).
LanScreen lanScreen();

struct StatusReport {
  web::ServiceView service;
  LanScreen lan;
  std::optional<AdvertStatus> advertised;  // none before the first login
  std::vector<ConnectionStatus> connections;
};

StatusReport collectStatus(Session& session);

// "1.26" for 26: the service gives the minor version only.
std::string gameVersionText(std::int32_t version);
// For versions that look for LAN games another way than UDP 6112 (1.30
// and later): the plain warning that they will not list the games; empty
// for the others.
std::string versionNote(std::int32_t version);
// The line for the service: when the lists last came, or since when it has
// not answered and what that means; empty before anything was asked.
std::string serviceText(const web::ServiceView& service, std::string (*clock)(std::chrono::system_clock::time_point));
// The line for the LAN screen: the message, and who listens.
std::string lanScreenText(const LanScreen& lan);
// One connection's state in words ("in the game", "reconnecting, attempt 2
// since 21:04:05", …), its times by clock: the log's form for "/status"
// (the page writes its times itself), the locale's for the window's lines.
using ClockText = std::string (*)(std::chrono::system_clock::time_point);
std::string connectionStateText(const ConnectionStatus& c, ClockText clock = log::LocalClockTime);

// The reply of "/status".
Json statusJSON(const StatusReport& report);
// The same facts in short lines, for the Windows window, with the times as
// the system's locale writes them.
std::vector<std::string> statusLines(const StatusReport& report);

void registerStatusRoute(LocalServer& server, const std::shared_ptr<Session>& session);

}  // namespace orvalis::ui
