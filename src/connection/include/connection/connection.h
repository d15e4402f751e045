#pragma once
// Connection: one joined game relayed from the local game client to the
// remote game host, with disconnect protection.
//
// NewConnection is called by a Host's listener task for each accepted
// connection and returns at once; the Connection's own tasks (handshake and
// local read loop, remote read loop, empty-action timer, spoofcheck) keep it
// alive. Nothing else holds a reference. The tasks run in the owner's task
// group (the Host's): its stop closes the Connection, and a task that cannot
// be started closes it too (a spoofcheck is skipped instead).
//
// Threads: the handshake task becomes the local read loop; the remote read
// loop also runs the reconnect loop; the empty-action timer ticks every 3 s
// until Close; at most one spoofcheck task runs at a time. Close and
// sendLocalChat may be called from any thread.
//
// Locks: the one mutex mu guards every field that changes after the
// handshake. No other lock is ever taken while it is held (the sockets' own
// write locks aside, which are leaves).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connection/rtt_history.h"
#include "game/game_info.h"
#include "platform/clock.h"
#include "platform/log_throttle.h"
#include "platform/net.h"
#include "platform/tasks.h"
#include "protocol/bytes.h"
#include "protocol/framing.h"

namespace orvalis {

class Connection;

// Looks up an advertised game by uid (the Host's GetGame).
using GameLookup = std::function<std::shared_ptr<const GameInfo>(std::uint32_t uid)>;

// The log lines of joins turned away before they became a game: what a web
// page or a flood of connections can cause at will, so each kind is
// throttled. A Host keeps one for its joins.
struct JoinRefusalLog {
  explicit JoinRefusalLog(Clock& clock = RealClock())
      : notAJoin(clock), unread(clock), noRoom(clock), tooManyRelays(clock) {}
  log::Throttled notAJoin;       // the first 4 bytes cannot open a join request
  log::Throttled unread;         // the join request could not be read
  log::Throttled noRoom;         // closed to make room for newer waiting ones
  log::Throttled tooManyRelays;  // kMaxRelays games are relayed already
  void Flush() {
    notAJoin.Flush();
    unread.Flush();
    noRoom.Flush();
    tooManyRelays.Flush();
  }
};

// Games relayed at once, process-wide: a game client plays one game at a
// time, and each relay holds threads and descriptors, so a flood of joins
// by the player's own programs cannot exhaust either. A join past it is
// refused ("[conn] error: join refused: 8 games are relayed already").
inline constexpr int kMaxRelays = 8;

struct ConnectionOptions {
  std::string connectBaseURL;                        // spoofcheck target
  Clock* clock = &RealClock();                       // timers and waits
  std::chrono::milliseconds remoteReadTimeout{15000};  // silence that ends a remote read
  tasks::TaskGroup* tasks = nullptr;                 // owner of the tasks (none: ProcessTasks)
  std::shared_ptr<JoinRefusalLog> refusals;          // none: the process's own
};

// Since the program started: games whose join reached the game host and
// whose relay began, and reconnects that resumed a game.
struct RelayTotals {
  std::uint64_t relayed = 0;
  std::uint64_t reconnects = 0;
};
[[nodiscard]] RelayTotals Totals();

// What the player is shown of one Connection: read from the fields the
// relay keeps anyway, only when someone asks.
struct ConnectionStatus {
  enum class State {
    kWaitingForJoin,  // accepted; the game client's join request not yet handled
    kLobby,
    kGame,            // the game has started loading
    kReconnecting,    // the game host's connection was lost; reconnecting
    kEnded,
  };
  State state = State::kWaitingForJoin;
  std::string game;  // the game's name; empty until the join found it
  std::string host;  // the game host as "ADDRESS:PORT"; empty until then
  bool isProtected = false;        // disconnect protection agreed
  std::size_t kept = 0;            // game client packets kept for a resend
  std::uint64_t reconnects = 0;    // reconnects that resumed this game
  int attempt = 0;                 // kReconnecting: the attempt under way, from 1
  // kReconnecting: when the connection was lost; kEnded: when it ended.
  std::chrono::system_clock::time_point since{};
  std::string reason;              // kEnded: why, as the log said it
  // The TCP stack's round-trip time on the connection to the game host.
  std::optional<std::chrono::microseconds> rtt;
  // The last ten minutes of it, and of the connection's losses.
  RttHistoryView history;
};

// Every Connection of the process whose first 4 bytes could open a join
// request (what cannot be a join is never listed), oldest first, then the
// few of them that ended in the last minute, newest last. Bounded: beyond
// kMaxListedConnections live ones, newer ones are not listed. Takes each
// Connection's mu briefly; any thread that holds no Connection's mu.
inline constexpr std::size_t kMaxListedConnections = 16;
[[nodiscard]] std::vector<ConnectionStatus> ConnectionStatuses();

std::shared_ptr<Connection> NewConnection(GameLookup host, std::shared_ptr<net::TcpConn> conn,
                                          std::string username, std::int64_t sessionKey,
                                          ConnectionOptions options);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(GameLookup host, std::shared_ptr<net::TcpConn> conn, std::string username,
             std::int64_t sessionKey, ConnectionOptions options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends the connection: closes the game client's side, sends the game host
  // one LEAVEGAME unless the player already left, closes the host's side.
  // Any thread, any number of times.
  void Close();

  // Shows a chat line to the player, in the lobby or in-game form.
  void sendLocalChat(std::string_view message);

  // Where the Connection stands now (never kEnded: an ended one is listed
  // from the moment it ended). Takes mu.
  [[nodiscard]] ConnectionStatus Snapshot();

 private:
  friend std::shared_ptr<Connection> NewConnection(GameLookup, std::shared_ptr<net::TcpConn>,
                                                   std::string, std::int64_t,
                                                   ConnectionOptions);

  // The handshake, from the game client's first packet (the log line of its
  // failure when it could not be read or is not a join request, written
  // through `refusal` when that is given).
  void initialReadLoop(Result<Bytes> request, log::Throttled* refusal);
  void localReadLoop();
  void remoteReadLoop(std::shared_ptr<net::TcpConn> conn);
  // Handles one 0xF8 packet from the game host.
  void handleGpsPacket(ByteView packet);
  // Bookkeeping of one game packet from the game host before it is forwarded.
  void inspectRemoteGamePacket(ByteView packet);
  void unqueuePackets(std::int64_t lastPacket);
  // The new connection to the game host, or none when closed meanwhile.
  std::shared_ptr<net::TcpConn> reconnect();
  void emptyActionLoop();
  void startSpoofcheck();
  // Starts a task of this Connection in the owner's group; false (logged)
  // when it could not be started.
  bool startTask(std::string_view name, std::function<void(std::stop_token)> task);
  // Logs the line (through `throttle` when given) and closes.
  void fail(const std::string& line, log::Throttled* throttle = nullptr);
  // Why the Connection ends, for its status; the first reason given wins.
  void endBecause(std::string reason);
  // The status fields under mu, without the round-trip time.
  ConnectionStatus statusLocked();

  GameLookup host;
  std::shared_ptr<net::TcpConn> localConn;
  std::shared_ptr<net::TcpConn> remoteConn;
  std::mutex mu;
  const std::string username;
  const std::int64_t sessionKey;
  GameInfo game;
  bool gproxy = false;
  bool leaveGameSent = false;
  bool gameStarted = false;
  std::uint8_t pid = 0;
  bool shouldSpoofcheck = false;
  // At most one spoofcheck task per connection: a hostile host's burst of
  // SLOTINFOJOINs must not become a burst of threads and posts.
  enum class SpoofcheckState { kIdle, kWaiting, kPosting };
  SpoofcheckState spoofcheck = SpoofcheckState::kIdle;
  bool spoofcheckAgain = false;
  int numEmptyActions = 0;
  int numEmptyActionsUsed = 0;
  bool actionReceived = false;
  Clock::TimePoint lastActionTime{};
  std::int64_t totalLocalPackets = 0;
  std::int64_t totalRemotePackets = 0;
  std::vector<Bytes> localBuffer;
  std::vector<std::uint8_t> laggers;
  net::IPv4 remoteAddr;
  std::uint16_t remotePort = 0;
  std::uint32_t remoteKey = 0;
  bool closed = false;
  // Holds one of the kMaxRelays places, given back by Close.
  bool relaying = false;
  // Its first 4 bytes could open a join request: the status lists it.
  bool listed = false;
  // For the status, all under mu: the handshake has installed the game
  // host's connection (game and remoteAddr are set from then on); the
  // reconnect under way, its attempt (0 before the first) and when the
  // connection was lost;
  // reconnects that succeeded; why it ended.
  bool joined = false;
  std::string remoteText;  // "ADDRESS:PORT", set with game
  bool reconnecting = false;
  int reconnectAttempt = 0;
  std::chrono::system_clock::time_point lostAt{};
  std::uint64_t reconnectCount = 0;
  std::string endReason;
  RttHistory history;
  // Requested by Close: the timer's and a reconnect's sleeps wake on it.
  std::stop_source closing;

  // A reconnect attempt's connection before it is installed, so that Close
  // can wake a reconnect that waits for the game host's reply.
  std::shared_ptr<net::TcpConn> pendingConn;
  const ConnectionOptions options;

  // Packets of the game client, read by the handshake task and its local
  // read loop; of the game host, by the remote read loop and the reconnects
  // it runs (a new connection starts it afresh). Each is used by its one
  // task only, so no lock.
  PacketReader localReader;
  PacketReader remoteReader;
};

}  // namespace orvalis
