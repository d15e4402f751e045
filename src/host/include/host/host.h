#pragma once
// Host: plays a LAN game host for the local game client. Takes in the
// service's game records every polling cycle, advertises them over UDP, and
// accepts the game client's joins on the first free port from 7112.
//
// Threads: SetGames from the poller (and once at window close), ListGames and
// ShowOnly from loopback HTTP handlers, GetGame from connection handshakes,
// SetNoBroadcast from login and settings. The Host owns its tasks: the join
// listener, the list poller (Run) and its Connections' tasks. Close asks them
// all to stop (closing every Connection); the destructor waits for them.
// Lock order: session lock, then mu, then thirdPartyMu.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "game/game_info.h"
#include "platform/clock.h"
#include "platform/log_throttle.h"
#include "platform/net.h"
#include "platform/priority.h"
#include "platform/tasks.h"
#include "platform/tcp_owner.h"
#include "protocol/bytes.h"
#include "util/result.h"

namespace orvalis {

// Enumerates the machine's interfaces (net::ListInterfaces, or a fake).
using InterfaceLister = std::function<Result<std::vector<net::Interface>>()>;
// Whether an accepted join comes from a program of the user the client runs
// as (net::PeerIsOwnUser, or a fake); a failure counts as another user's.
using PeerCheck = std::function<Result<bool>(const net::TcpConn&)>;
// Starts the relay of one accepted join (NewConnection's form).
using JoinTaker = std::function<std::shared_ptr<Connection>(GameLookup, std::shared_ptr<net::TcpConn>,
                                                            std::string, std::int64_t, ConnectionOptions)>;

struct HostOptions {
  Clock* clock = &RealClock();
  std::uint16_t firstPort = 7112;     // first port the join listener tries
  int portCount = 100;                // ports tried, one after the other
  ConnectionOptions connection;       // handed to every Connection
  // Used for the advertise targets at creation and for the peer check of
  // every accepted join that does not come from loopback.
  InterfaceLister listInterfaces = net::ListInterfaces;
  // Takes each accepted join (NewConnection; tests put in one that fails).
  JoinTaker takeJoin = NewConnection;
  // Asked for every accepted join that comes from an address of this machine.
  PeerCheck peerIsOwnUser = [](const net::TcpConn& conn) { return net::PeerIsOwnUser(conn); };
};

// The narrowing that ShowOnly sets: one game by name and host address.
struct Filter {
  std::string Gamename;
  net::IPv4 RemoteAddr;
  [[nodiscard]] bool Match(const GameInfo& game) const;
};

// The IPv4 addresses of every interface, in order, duplicates kept. Logs a
// "[util]" warning and gives what it found when enumeration fails.
std::vector<net::IPv4> getLocalAddresses(const InterfaceLister& list);
// The advertise targets: the local addresses plus 127.0.0.1 unless one of
// them already reads "127.0.…".
std::vector<net::IPv4> advertiseTargets(std::vector<net::IPv4> local);
// Whether a join may come from this peer: the join is handed the account's
// session key, so only this machine's own game client may use it.
bool isLocalPeer(net::IPv4 peer, const std::vector<net::IPv4>& ownAddresses);

// What the LAN is shown now, for the player's status.
struct AdvertStatus {
  std::size_t games = 0;              // games in the last advert cycle
  std::optional<std::string> picked;  // the one game ShowOnly narrowed it to
  bool broadcast = true;              // adverts also go to 255.255.255.255
  std::size_t targets = 0;            // addresses each advert goes to
  // When a game was last advertised; none before the first.
  std::optional<std::chrono::system_clock::time_point> lastSent;
  std::uint16_t joinPort = 0;         // 0 until the join listener has bound
  std::int32_t version = 0;           // the game version in every advert
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // One intake: parse every record, keep the first game of each name,
  // advertise (narrowed by the filter), withdraw the previous cycle's games.
  void SetGames(const std::vector<Bytes>& records);
  void SetNoBroadcast(bool value);
  // A known uid narrows the advertisement to that game; any other lifts it.
  void ShowOnly(std::uint32_t uid);
  // Closes the join listener and the UDP socket, and asks every task of the
  // Host to stop: the poller ends, every Connection closes.
  void Close();
  // Waits until every task of the Host has returned (after Close).
  void Wait();
  // Runs a task that the Host owns (the list poller): Close stops it, and
  // the Host waits for it before it goes. A task that fails (an exception
  // leaves it) is logged and started again after a pause, as the join
  // listener is, until the Host closes. False (logged) when it could not be
  // started.
  bool Run(std::string_view name, std::function<void(std::stop_token)> task);

  [[nodiscard]] std::shared_ptr<const GameInfo> GetGame(std::uint32_t uid);
  // A copy of the latest intake's games, in order.
  [[nodiscard]] std::vector<std::shared_ptr<const GameInfo>> ListGames();
  // 0 until the join listener has bound.
  [[nodiscard]] std::uint16_t ServerPort();
  // How many games the LAN sees now (the filter applied).
  [[nodiscard]] std::size_t AdvertisedCount();
  [[nodiscard]] AdvertStatus Advertising();

  // Parses one service game record into a game and enters it in the table;
  // nullptr when the record yields no game. Public for tests and benchmarks.
  std::shared_ptr<const GameInfo> addGame(ByteView record);

 private:
  friend Result<std::shared_ptr<Host>> NewHost(std::int32_t, std::string, std::int64_t, HostOptions);
  Host() = default;
  // Fields are declared by the implementation below this line.

  // Body of addGame once the uid is drawn; may throw on a truncated record.
  std::shared_ptr<const GameInfo> parseGame(ByteView record, std::uint32_t uid, std::uint16_t port);
  // The advertise cycle and its steps; the caller holds mu.
  void setGames(const std::vector<std::shared_ptr<const GameInfo>>& list);
  void cleanup();
  void decreateGame(std::uint32_t uid);
  // One advert to one target.
  void advertise(net::IPv4 target, ByteView packet);
  void bcast(ByteView packet);
  void bcastmany(const std::vector<ByteView>& packets);
  void listen(std::string username, std::int64_t sessionKey);
  // Runs body on a task of the Host; when an exception leaves it, logs that
  // and runs it again after a pause (on the Host's clock), until the Host
  // closes or body returns.
  void supervise(const std::string& name, std::stop_token stop, const std::function<void()>& body);
  // Waits before the next accept; false when closed meanwhile.
  bool pauseUnlessClosed(std::chrono::milliseconds pause);

  // Lock order: session lock, then mu, then thirdPartyMu.
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<const GameInfo>> games;  // mu
  std::vector<std::shared_ptr<const GameInfo>> lastGames;                    // mu
  std::vector<std::shared_ptr<const GameInfo>> activeGames;                  // mu
  std::shared_ptr<net::TcpListener> ln;                                      // mu
  std::unique_ptr<net::UdpSocket> bcastConn;  // set at creation
  std::vector<net::IPv4> udpTargets;          // set at creation
  bool noBroadcast = false;                   // mu
  std::uint16_t serverPort = 0;               // mu
  std::int32_t war3Version = 0;               // set at creation
  std::uint32_t gameCounter = 0;              // mu
  std::optional<Filter> filter;               // mu
  // When the last cycle with games went out; none before.
  std::optional<std::chrono::system_clock::time_point> lastSent;  // mu
  bool closed = false;                        // mu; ends the listener task
  std::condition_variable closedCv;           // wakes the listener's waits
  HostOptions options;
  // The listener's refusals, each kind throttled: anyone on the machine can
  // make them (set at creation).
  std::unique_ptr<log::Throttled> refusedAddress;
  std::unique_ptr<log::Throttled> refusedUser;
  // Listener, poller and every Connection's tasks. Last, so that it is gone
  // (its tasks waited for) before anything they use. Started at the game's
  // priority; the poller and the spoofchecks give way again.
  tasks::TaskGroup tasks{priority::StartForGame};
};

// Creates a Host and starts its join listener in the background. Fails with
// "error creating UDP socket: ...". A listener that cannot be started is
// logged; the Host then takes no joins.
Result<std::shared_ptr<Host>> NewHost(std::int32_t war3Version, std::string username,
                                      std::int64_t sessionKey, HostOptions options);

}  // namespace orvalis
