#pragma once
// One Orvalis, one session.
//
// "/session": what a page loaded anew (a reload, a second tab, the Windows
// window's "Open Orvalis") asks first: whether this client is logged in, so
// that the page opens at the lists with the live session and never offers
// the login again, and whether another Orvalis of this user runs. The
// first Orvalis of a user holds the per-user marker (platform/instance.h)
// and writes its process id to "first.pid" beside its page-address file; a
// later one finds the marker held, reads the holder's page address and asks
// the holder's own "/session", with the holder's key, since when it runs
// and as whom.
// "/present": another Orvalis of this user asks this one to bring its
// window to the front. "/show-running": this one asks the holder so.
// "/close": this Orvalis closes, as its window's close does (asking first
// while a game is relayed).
//
// Threads: the loopback server's handlers, and the window's thread for the
// Windows window's notice; any.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

// The running Orvalis that holds the marker, as it answered.
struct OtherInstance {
  std::optional<std::chrono::system_clock::time_point> started;  // none: it did not answer
  bool loggedIn = false;
  std::string name;
};

// Where another Orvalis's routes are: its page-address file read.
struct PeerAddress {
  std::uint16_t port = 0;
  std::string key;
};

// "http://127.0.0.1:PORT/#key=KEY", as WritePageAddress writes it.
[[nodiscard]] std::optional<PeerAddress> ParsePageAddress(const std::string& text);

// "Orvalis is already running (since 21:04:05, logged in as Tester). ...".
[[nodiscard]] std::string RunningNotice(const OtherInstance& other);

// What closing now would drop, for the window's question; empty when no
// connection is waiting for its join, in the lobby, in the game or
// reconnecting.
[[nodiscard]] std::string CloseWarning(const std::vector<ConnectionStatus>& connections);

class Instances {
 public:
  Instances();
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;

  // Takes the marker if no other Orvalis holds it; asked again at every
  // Other, so that a later start takes over once the first has ended.
  bool HoldFirst();
  // The holder, when another Orvalis holds the marker; asks its
  // "/session" (at most a few seconds).
  std::optional<OtherInstance> Other();
  // Asks the holder to bring its window to the front.
  Status ShowOther();
  // Removes "first.pid" if this process wrote it.
  void Remove();

  [[nodiscard]] std::chrono::system_clock::time_point Started() const { return started_; }

 private:
  std::chrono::system_clock::time_point started_;
  std::mutex mu_;
  bool wrote_ = false;   // "first.pid"
  bool warned_ = false;  // that no marker could be taken
};

void registerSessionRoutes(LocalServer& server, const std::shared_ptr<Session>& session,
                           const std::shared_ptr<Instances>& instances);

}  // namespace orvalis::ui
