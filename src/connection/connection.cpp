#include "connection/connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>

#include "connection/gps_buffer.h"
#include "connection/reqjoin.h"
#include "platform/log.h"
#include "platform/priority.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "web/web_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// How often the empty-action timer looks at the silence.
constexpr auto kEmptyActionTick = 3s;
// A silence this long makes the timer inject one empty action; the game
// client also shows this much time per empty action in its lag screen.
constexpr auto kEmptyActionSilence = 60s;
// Pause between two reconnect attempts.
constexpr auto kReconnectPause = 2s;
// Limit for opening one reconnect connection.
constexpr auto kReconnectDialLimit = 5s;
// Delay of the spoofcheck after a SLOTINFOJOIN, so the host has seated us.
constexpr auto kSpoofcheckDelay = 1s;
// Peers that stop reading for this long are cut off: writes happen under
// mu, and a stuck write would hold every task of the connection.
constexpr auto kWriteStall = 30s;
// The game client sends its join request as soon as it has connected; a
// connection that stays silent this long is not a game client.
constexpr auto kJoinRequestLimit = 10s;
// Connections still waiting for their join request, process-wide: each holds
// a thread, so a flood of idle connections must not become a flood of threads.
constexpr std::size_t kMaxWaitingJoins = 64;
// Handshakes closed to make room, or failed, whose tasks have not ended yet.
// Past this many a new join waits until some have, so that their threads
// stay bounded too, without a wait for each one while a flood goes on.
constexpr std::size_t kMaxEndingJoins = 64;
// The longest such a wait; the close wakes them, so this is only a backstop.
constexpr auto kRoomWait = 1s;

// The connections waiting for their join request, oldest first. When they
// are too many, the oldest is closed to make room: the game client sends its
// join request right after it connects, so it is never the one that has
// waited longest, and a flood of idle connections cannot keep it out.
class JoinWaiters {
 public:
  struct Waiter {
    std::shared_ptr<net::TcpConn> conn;
    bool closedForRoom = false;                     // mu
    std::list<std::shared_ptr<Waiter>>::iterator at;  // mu; in queue unless closedForRoom
  };

  // Enters conn as the newest waiter, closing the oldest ones past the cap;
  // waits (at most kRoomWait) while too many handshakes are on their way out.
  std::shared_ptr<Waiter> Enter(std::shared_ptr<net::TcpConn> conn) {
    std::vector<std::shared_ptr<net::TcpConn>> toClose;
    std::unique_lock lock(mu);
    while (queue.size() >= kMaxWaitingJoins) {
      std::shared_ptr<Waiter> oldest = queue.front();
      queue.pop_front();
      oldest->closedForRoom = true;
      ++leaving;
      toClose.push_back(oldest->conn);
    }
    if (!toClose.empty()) {
      lock.unlock();
      for (auto& c : toClose) c->Close();
      lock.lock();
    }
    (void)roomCv.wait_for(lock, kRoomWait, [&] { return leaving < kMaxEndingJoins; });
    auto waiter = std::make_shared<Waiter>();
    waiter->conn = std::move(conn);
    waiter->at = queue.insert(queue.end(), waiter);
    return waiter;
  }

  // The waiter's handshake has read its join request (read true), or has
  // given up on it. True when it was closed to make room meanwhile. One
  // that failed either way still counts until Ended, when its task is about
  // to return: so the threads of those turned away stay bounded too.
  bool Leave(Waiter& waiter, bool read) {
    std::lock_guard lock(mu);
    const bool closed = waiter.closedForRoom;
    if (!closed) {
      queue.erase(waiter.at);
      if (!read) ++leaving;
    }
    roomCv.notify_all();
    return closed;
  }
  void Ended() {
    std::lock_guard lock(mu);
    --leaving;
    roomCv.notify_all();
  }

 private:
  std::mutex mu;  // a leaf: nothing else is locked while it is held
  std::condition_variable roomCv;
  std::list<std::shared_ptr<Waiter>> queue;  // mu
  // mu; closed for room or failed, their handshake task not yet ended
  std::size_t leaving = 0;
};

JoinWaiters& joinWaiters() {
  static auto* waiters = new JoinWaiters();  // never destroyed: tasks may outlive main
  return *waiters;
}

// The game client's first packet, which must be a REQJOIN; on failure, the
// log line and the kind it is logged as. It is judged on its first 4 bytes,
// so that what cannot be a join (a web page's request, noise) is closed at
// once and holds no waiter's place; atJoinHead runs once those 4 bytes could
// open a join request.
struct FirstPacket {
  Result<Bytes> packet;
  log::Throttled* refusal = nullptr;
};

FirstPacket readJoinRequest(net::TcpConn& conn, JoinRefusalLog& refusals, const std::function<void()>& atJoinHead) {
  std::uint8_t head[kFrameSize];
  if (Status r = conn.ReadFull(head, kFrameSize); !r) {
    return {fail("[conn] error reading local: " + r.error()), &refusals.unread};
  }
  switch (classifyJoinHead(ByteView(head, kFrameSize))) {
    case JoinHead::kNotReqJoin:
      return {fail("[conn] error: expected REQJOIN but got " + std::to_string(head[0]) + ", " +
                   std::to_string(head[1])),
              &refusals.notAJoin};
    case JoinHead::kBadSize:
      return {fail("[conn] error: bad REQJOIN packet"), &refusals.notAJoin};
    case JoinHead::kReqJoin:
      break;
  }
  atJoinHead();
  // Exact reads: what the game client sends next is the local read loop's.
  Bytes packet(readUint16LE(head + 2));
  std::copy(head, head + kFrameSize, packet.begin());
  if (Status r = conn.ReadFull(packet.data() + kFrameSize, packet.size() - kFrameSize); !r) {
    return {fail("[conn] error reading local: " + r.error()), &refusals.unread};
  }
  return {std::move(packet)};
}

JoinRefusalLog& processRefusals() {
  static auto* log = new JoinRefusalLog();  // never destroyed: tasks may outlive main
  return *log;
}

// The places of the games relayed now (kMaxRelays).
std::atomic<int> relaysLive{0};

bool takeRelayPlace() {
  int n = relaysLive.load();
  while (n < kMaxRelays) {
    if (relaysLive.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

// A write whose failure needs no answer here: a failed write leaves the
// connection cut (a stalled one closes it), and the loop reading that
// connection reports it and ends or reconnects.
void writeUnchecked(net::TcpConn& conn, ByteView packet) { (void)conn.Write(packet); }

std::atomic<std::uint64_t> relayedTotal{0};
std::atomic<std::uint64_t> reconnectTotal{0};

// An ended Connection stays listed this long, so the player can read why,
// and at most this many of them.
constexpr auto kEndedListed = 60s;
constexpr std::size_t kMaxEndedListed = 8;

// The Connections the status lists. Its mu is a leaf, never held together
// with a Connection's mu; it is taken when a Connection starts and ends and
// when someone asks, never on the relay's path.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Connection>> live;
  std::deque<ConnectionStatus> ended;
};

Registry& registry() {
  // Never destroyed: Connections may end while the process exits.
  static auto* r = new Registry();
  return *r;
}

void enlist(const std::shared_ptr<Connection>& c) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.live, [](const auto& w) { return w.expired(); });
  if (r.live.size() < kMaxListedConnections) r.live.push_back(c);
}

void recordEnded(ConnectionStatus s) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.ended.push_back(std::move(s));
  while (r.ended.size() > kMaxEndedListed) r.ended.pop_front();
}

}  // namespace

RelayTotals Totals() { return {relayedTotal.load(), reconnectTotal.load()}; }

std::vector<ConnectionStatus> ConnectionStatuses() {
  std::vector<std::shared_ptr<Connection>> live;
  std::vector<ConnectionStatus> out;
  std::vector<ConnectionStatus> ended;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.live, [](const auto& w) { return w.expired(); });
    for (const auto& w : r.live) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    const auto oldest = std::chrono::system_clock::now() - kEndedListed;
    std::erase_if(r.ended, [&](const ConnectionStatus& s) { return s.since < oldest; });
    ended.assign(r.ended.begin(), r.ended.end());
  }
  for (const auto& c : live) {
    ConnectionStatus s = c->Snapshot();
    if (s.state != ConnectionStatus::State::kEnded) out.push_back(std::move(s));
  }
  out.insert(out.end(), ended.begin(), ended.end());
  return out;
}

std::shared_ptr<Connection> NewConnection(GameLookup host, std::shared_ptr<net::TcpConn> conn,
                                          std::string username, std::int64_t sessionKey,
                                          ConnectionOptions options) {
  conn->SetWriteTimeout(kWriteStall);
  std::shared_ptr<JoinRefusalLog> refusals = options.refusals;
  auto c = std::make_shared<Connection>(std::move(host), conn, std::move(username), sessionKey,
                                        std::move(options));
  auto waiter = joinWaiters().Enter(std::move(conn));
  auto handshake = [c, waiter, refusals](std::stop_token) {
    JoinRefusalLog& refused = refusals ? *refusals : processRefusals();
    net::TcpConn& local = *waiter->conn;
    local.SetReadDeadline(std::chrono::steady_clock::now() + kJoinRequestLimit);
    FirstPacket request = readJoinRequest(local, refused, [&] {
      {
        std::lock_guard lock(c->mu);
        c->listed = true;
      }
      enlist(c);
    });
    local.SetReadDeadline(net::TcpConn::TimePoint::max());
    if (joinWaiters().Leave(*waiter, request.packet.ok())) {
      request = {fail("[conn] error: too many connections waiting for their join request"), &refused.noRoom};
    }
    const bool failed = !request.packet.ok();
    // A failed one logs it and closes at once.
    c->initialReadLoop(std::move(request.packet), request.refusal);
    if (failed) joinWaiters().Ended();
  };
  if (!c->startTask("conn-local", std::move(handshake))) {
    (void)joinWaiters().Leave(*waiter, false);
    joinWaiters().Ended();
    c->Close();
  }
  return c;
}

Connection::Connection(GameLookup host, std::shared_ptr<net::TcpConn> conn, std::string username,
                       std::int64_t sessionKey, ConnectionOptions options)
    : host(std::move(host)),
      localConn(std::move(conn)),
      username(std::move(username)),
      sessionKey(sessionKey),
      options(std::move(options)) {}

void Connection::fail(const std::string& line, log::Throttled* throttle) {
  if (throttle) {
    throttle->Line(line);
  } else {
    log::Line(line);
  }
  constexpr std::string_view kTag = "[conn] ";
  endBecause(line.starts_with(kTag) ? line.substr(kTag.size()) : line);
  Close();
}

void Connection::endBecause(std::string reason) {
  std::lock_guard lock(mu);
  if (!closed && endReason.empty()) endReason = std::move(reason);
}

ConnectionStatus Connection::statusLocked() {
  using State = ConnectionStatus::State;
  ConnectionStatus s;
  if (joined) {
    s.game = game.Gamename;
    s.host = remoteText;
  }
  s.isProtected = gproxy;
  s.kept = localBuffer.size();
  s.reconnects = reconnectCount;
  if (closed) {
    s.state = State::kEnded;
  } else if (!joined) {
    s.state = State::kWaitingForJoin;
  } else if (!remoteConn && reconnecting) {
    s.state = State::kReconnecting;
    s.attempt = std::max(1, reconnectAttempt);
    s.since = lostAt;
  } else {
    s.state = gameStarted ? State::kGame : State::kLobby;
  }
  return s;
}

ConnectionStatus Connection::Snapshot() {
  std::shared_ptr<net::TcpConn> remote;
  ConnectionStatus s;
  {
    std::lock_guard lock(mu);
    s = statusLocked();
    remote = remoteConn;
  }
  // Outside the lock: a system call, and the relay must not wait for it.
  if (remote) s.rtt = remote->RoundTripTime();
  if (s.state == ConnectionStatus::State::kWaitingForJoin || s.state == ConnectionStatus::State::kEnded) return s;
  std::lock_guard lock(mu);
  history.Sample(std::chrono::system_clock::now(), s.rtt);
  s.history = history.View();
  return s;
}

void Connection::initialReadLoop(Result<Bytes> gotRequest, log::Throttled* refusal) {
  if (!gotRequest) return fail(gotRequest.error(), refusal);
  const Bytes& req = *gotRequest;
  const std::optional<std::uint32_t> gameId = reqJoinGameId(req);
  if (!gameId) return fail("[conn] error: bad REQJOIN packet");
  std::shared_ptr<const GameInfo> found = host(*gameId);
  if (!found) return fail("[conn] error: invalid game " + std::to_string(*gameId) + " requested");
  game = *found;
  if (!takeRelayPlace()) {
    JoinRefusalLog& refused = options.refusals ? *options.refusals : processRefusals();
    return fail("[conn] error: join refused: " + std::to_string(kMaxRelays) + " games are relayed already",
                &refused.tooManyRelays);
  }
  bool closedMeanwhile;
  {
    std::lock_guard lock(mu);
    relaying = true;
    closedMeanwhile = closed;
  }
  if (closedMeanwhile) return Close();  // gives the place back

  ReqJoinRewrite out = rewriteReqJoin(req, game.HostCounter, game.UseSessionKey, username, sessionKey);
  if (out.packet.empty()) return fail("[conn] error: bad REQJOIN packet");
  if (out.defaultHostCounter) {
    log::Line("[conn] using default host counter");
  } else {
    log::Printf("[conn] using hostcounter=%u", game.HostCounter);
  }
  if (out.usedSessionKey) log::Line("[conn] using session key as entry key");
  shouldSpoofcheck = out.shouldSpoofcheck;

  const auto [addr, port] = game.Remote();
  remoteAddr = addr;
  remoteText = addr.String() + ":" + std::to_string(port);
  log::Printf("[conn] user requesting %u, local username=%s, connecting to %s:%d", *gameId,
              out.localName.c_str(), addr.String().c_str(), port);

  Result<std::shared_ptr<net::TcpConn>> dialed = net::TcpConn::Dial(addr, static_cast<std::uint16_t>(port));
  if (!dialed) return fail("[conn] error connecting to remote: " + dialed.error());
  std::shared_ptr<net::TcpConn> remote = std::move(*dialed);
  remote->SetWriteTimeout(kWriteStall);
  writeUnchecked(*remote, out.packet);

  {
    std::lock_guard lock(mu);
    totalLocalPackets += 1;
    if (closed) {
      // Closed by someone else while we connected: nothing may outlive it.
      remote->Close();
      return;
    }
    remoteConn = remote;
    joined = true;
  }

  relayedTotal.fetch_add(1);
  auto self = shared_from_this();
  if (!startTask("conn-remote", [self, remote](std::stop_token) { self->remoteReadLoop(remote); }) ||
      !startTask("conn-timer", [self](std::stop_token) { self->emptyActionLoop(); })) {
    return Close();
  }
  localReadLoop();
}

void Connection::localReadLoop() {
  bool left = false;
  for (;;) {
    const Result<ByteView> next = localReader.Next(*localConn);
    if (!next) {
      if (left) endBecause("the player left the game");
      return fail("[conn] error reading local: " + next.error());
    }
    const ByteView p = *next;
    const bool leaving = isPacket(p, kGameHeader, game::kLeaveGame);
    std::shared_ptr<net::TcpConn> remote;
    {
      std::lock_guard lock(mu);
      if (gproxy) localBuffer.emplace_back(p.begin(), p.end());
      totalLocalPackets += 1;
      if (leaving) leaveGameSent = true;
      remote = remoteConn;
    }
    if (leaving) {
      left = true;
      log::Line("[conn] local left the game");
    }
    // Without a remote connection the packet waits in localBuffer (when
    // protected) for the resend after a reconnect.
    if (remote) writeUnchecked(*remote, p);
  }
}

void Connection::remoteReadLoop(std::shared_ptr<net::TcpConn> conn) {
  for (;;) {
    conn->SetReadDeadline(std::chrono::steady_clock::now() + options.remoteReadTimeout);
    const Result<ByteView> next = remoteReader.Next(*conn);
    if (!next) {
      log::Line("[conn] error reading remote: " + next.error());
      bool again;
      {
        std::lock_guard lock(mu);
        conn->Close();
        remoteConn.reset();
        again = gproxy && !leaveGameSent && actionReceived && !closed;
        if (again) {
          reconnecting = true;
          reconnectAttempt = 0;
          lostAt = std::chrono::system_clock::now();
          history.Lost(lostAt);
        }
      }
      if (!again) {
        endBecause("error reading remote: " + next.error());
        return Close();
      }
      conn = reconnect();
      if (!conn) return;
      continue;
    }
    const ByteView p = *next;
    if (p[0] == kGameHeader) {
      Bytes ack;
      {
        std::lock_guard lock(mu);
        totalRemotePackets += 1;
        if (gproxy) ack = buildGpsAck(static_cast<std::uint32_t>(totalRemotePackets));
      }
      if (!ack.empty()) writeUnchecked(*conn, ack);
      if (p[1] == game::kSlotInfoJoin) {
        if (auto found = parseSlotInfoJoinPid(p)) {
          {
            std::lock_guard lock(mu);
            pid = *found;
          }
          log::Printf("found pid=%d", *found);
        }
        writeUnchecked(*conn, buildGpsInit());
        bool spoofcheck;
        {
          std::lock_guard lock(mu);
          spoofcheck = shouldSpoofcheck;
        }
        if (spoofcheck) startSpoofcheck();
      } else {
        inspectRemoteGamePacket(p);
      }
      std::lock_guard lock(mu);
      writeUnchecked(*localConn, p);
    } else if (p[0] == kGpsHeader) {
      handleGpsPacket(p);
    }
    // Any other header byte is not ours to pass on.
  }
}

void Connection::inspectRemoteGamePacket(ByteView p) {
  switch (p[1]) {
    case game::kCountdownEnd: {
      log::Line("[conn] game started!");
      std::lock_guard lock(mu);
      gameStarted = true;
      break;
    }
    case game::kIncomingAction: {
      std::lock_guard lock(mu);
      if (gproxy) {
        for (int i = numEmptyActionsUsed; i < numEmptyActions; ++i) writeUnchecked(*localConn, EmptyAction);
        numEmptyActionsUsed = 0;
      }
      actionReceived = true;
      lastActionTime = options.clock->Now();
      break;
    }
    case game::kIncomingAction2: {
      std::lock_guard lock(mu);
      if (gproxy) {
        for (int i = numEmptyActionsUsed; i < numEmptyActions; ++i) writeUnchecked(*localConn, EmptyAction);
        numEmptyActionsUsed = numEmptyActions;
      }
      break;
    }
    case game::kStartLag: {
      std::lock_guard lock(mu);
      if (!gproxy || p.size() < 5) break;
      const std::size_t n = p[4];
      if (p.size() < 5 * n + 5) break;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t id = p[5 + 5 * i];
        if (std::find(laggers.begin(), laggers.end(), id) == laggers.end()) laggers.push_back(id);
      }
      break;
    }
    case game::kStopLag: {
      std::lock_guard lock(mu);
      if (p.size() != 9) break;
      auto it = std::find(laggers.begin(), laggers.end(), p[4]);
      if (it != laggers.end()) laggers.erase(it);
      break;
    }
    default:
      break;
  }
}

void Connection::handleGpsPacket(ByteView p) {
  if (auto init = parseGpsInit(p)) {
    {
      std::lock_guard lock(mu);
      gproxy = true;
      remotePort = init->reconnectPort;
      remoteKey = init->reconnectKey;
      numEmptyActions = init->numEmptyActions;
    }
    log::Printf("[conn] gproxy handshake complete, disconnect protection ready (num=%d)",
                init->numEmptyActions);
    sendLocalChat("Disconnect protection ready, with " + std::to_string(init->numEmptyActions) +
                  " empty actions.");
  } else if (auto count = parseGpsCount(p, gps::kAck)) {
    unqueuePackets(static_cast<std::int64_t>(*count));
  }
  // Other disconnect-protection packets mean nothing on this connection.
}

void Connection::unqueuePackets(std::int64_t lastPacket) {
  std::lock_guard lock(mu);
  const std::int64_t k =
      acknowledgedPackets(totalLocalPackets, static_cast<std::int64_t>(localBuffer.size()), lastPacket);
  localBuffer.erase(localBuffer.begin(), localBuffer.begin() + k);
}

std::shared_ptr<net::TcpConn> Connection::reconnect() {
  for (;;) {
    Clock::Duration remaining;
    net::IPv4 addr;
    std::uint16_t port;
    {
      std::lock_guard lock(mu);
      if (closed) return nullptr;
      reconnectAttempt += 1;
      remaining = (numEmptyActions - numEmptyActionsUsed + 1) * Clock::Duration(kEmptyActionSilence) -
                  (options.clock->Now() - lastActionTime);
      addr = remoteAddr;
      port = remotePort;
    }
    const long long s =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
    log::Printf("[conn] disconnected from remote server, attempting gproxy++ reconnection (%lld seconds remain)", s);
    sendLocalChat("You have been disconnected from the server. Attempting GProxy++ reconnection, " +
                  std::to_string(s) + " seconds remain.");

    Result<std::shared_ptr<net::TcpConn>> dialed = net::TcpConn::DialTimeout(addr, port, kReconnectDialLimit);
    if (!dialed) {
      log::Line("[conn] reconnect error: " + dialed.error());
      options.clock->SleepFor(kReconnectPause, closing.get_token());
      continue;
    }
    std::shared_ptr<net::TcpConn> c = std::move(*dialed);
    c->SetWriteTimeout(kWriteStall);
    Bytes request;
    {
      std::lock_guard lock(mu);
      if (closed) {
        c->Close();
        return nullptr;
      }
      pendingConn = c;
      request = buildGpsReconnect(pid, remoteKey, static_cast<std::uint32_t>(totalRemotePackets));
    }
    auto abandon = [&] {
      {
        std::lock_guard lock(mu);
        pendingConn.reset();
      }
      c->Close();
      options.clock->SleepFor(kReconnectPause, closing.get_token());
    };
    writeUnchecked(*c, request);
    c->SetReadDeadline(std::chrono::steady_clock::now() + options.remoteReadTimeout);
    // What the host sends after its reply belongs to the new remote read
    // loop, which goes on with this reader.
    remoteReader.Reset();
    const Result<ByteView> replied = remoteReader.Next(*c);
    if (!replied) {
      log::Line("[conn] error reading packet while expecting GPS_RECONNECT: " + replied.error());
      abandon();
      continue;
    }
    const ByteView reply = *replied;
    const std::optional<std::uint32_t> count = parseGpsCount(reply, gps::kReconnect);
    if (!count) {
      log::Printf("[conn] expected GPS_RECONNECT but got %d, %d, len=%d", reply[0],
                  reply[1], static_cast<int>(reply.size()));
      abandon();
      continue;
    }
    unqueuePackets(static_cast<std::int64_t>(*count));
    {
      std::lock_guard lock(mu);
      pendingConn.reset();
      if (closed) {
        c->Close();
        return nullptr;
      }
      // Under the lock so that packets the game client sends meanwhile queue
      // up behind the resent ones.
      for (const Bytes& p : localBuffer) writeUnchecked(*c, p);
      remoteConn = c;
      reconnecting = false;
      reconnectAttempt = 0;
      reconnectCount += 1;
      history.Resumed(std::chrono::system_clock::now());
    }
    reconnectTotal.fetch_add(1);
    sendLocalChat("===== GProxy++ reconnected to the server! =====");
    return c;
  }
}

void Connection::emptyActionLoop() {
  for (;;) {
    options.clock->SleepFor(kEmptyActionTick, closing.get_token());
    std::lock_guard lock(mu);
    if (closed) return;
    if (gproxy && actionReceived && options.clock->Now() - lastActionTime >= kEmptyActionSilence &&
        numEmptyActionsUsed < numEmptyActions) {
      for (std::uint8_t id : laggers) writeUnchecked(*localConn, buildStopLag(id));
      writeUnchecked(*localConn, EmptyAction);
      if (!laggers.empty()) writeUnchecked(*localConn, buildStartLag(laggers));
      numEmptyActionsUsed += 1;
      lastActionTime = options.clock->Now();
    }
  }
}

void Connection::startSpoofcheck() {
  {
    std::lock_guard lock(mu);
    if (spoofcheck != SpoofcheckState::kIdle) {
      // Folded into the pending one; one arriving while a post is under way
      // asks for one more after it.
      if (spoofcheck == SpoofcheckState::kPosting) spoofcheckAgain = true;
      return;
    }
    spoofcheck = SpoofcheckState::kWaiting;
  }
  auto self = shared_from_this();
  auto task = [self](std::stop_token stop) {
    // A post to the service, not the game's packets.
    priority::YieldToGame();
    for (;;) {
      // The owner's stop (the program ending) drops a spoofcheck not yet
      // posted; the connection's own close does not.
      if (!self->options.clock->SleepFor(kSpoofcheckDelay, stop)) {
        std::lock_guard lock(self->mu);
        self->spoofcheck = SpoofcheckState::kIdle;
        return;
      }
      {
        std::lock_guard lock(self->mu);
        self->spoofcheck = SpoofcheckState::kPosting;
        self->spoofcheckAgain = false;
      }
      log::Printf("[conn] requesting spoofcheck %s -> %s", self->username.c_str(),
                  self->game.Gamename.c_str());
      (void)web::PostForm(self->options.connectBaseURL + "/spoofcheck",
                          {{"gamename", self->game.Gamename},
                           {"sessionkey", std::to_string(self->sessionKey)},
                           {"username", self->username}});
      // Decided under the same lock that a new request would see.
      std::lock_guard lock(self->mu);
      if (!self->spoofcheckAgain) {
        self->spoofcheck = SpoofcheckState::kIdle;
        return;
      }
      self->spoofcheck = SpoofcheckState::kWaiting;
    }
  };
  if (!startTask("conn-spoofcheck", std::move(task))) {
    // Skipped (logged); the game goes on, and the next SLOTINFOJOIN asks again.
    std::lock_guard lock(mu);
    spoofcheck = SpoofcheckState::kIdle;
  }
}

bool Connection::startTask(std::string_view name, std::function<void(std::stop_token)> task) {
  // The owner's stop closes the connection, which wakes every read; a task
  // that fails closes it too, so no half of a relay is left behind.
  tasks::TaskGroup& owner = options.tasks ? *options.tasks : tasks::ProcessTasks();
  return owner.Start(name, [self = shared_from_this(), task = std::move(task)](std::stop_token stop) {
    std::stop_callback onStop(stop, [&self] {
      self->endBecause("Orvalis is closing");
      self->Close();
    });
    try {
      task(stop);
    } catch (...) {
      self->Close();
      throw;
    }
  });
}

void Connection::sendLocalChat(std::string_view message) {
  bool started;
  std::uint8_t to;
  {
    std::lock_guard lock(mu);
    started = gameStarted;
    to = pid;
  }
  writeUnchecked(*localConn, buildChatFromHost(to, started, message));
}

void Connection::Close() {
  {
    // A close from outside is the reason the status gives, not the read
    // error that the closed socket causes a moment later.
    std::lock_guard lock(mu);
    if (!closed && endReason.empty()) endReason = "closed";
  }
  localConn->Close();
  std::optional<ConnectionStatus> last;
  bool givePlace = false;
  {
    std::lock_guard lock(mu);
    if (remoteConn) {
      if (!leaveGameSent) {
        leaveGameSent = true;
        writeUnchecked(*remoteConn, buildLeaveGame(kLeaveReasonClient));
      }
      remoteConn->Close();
      remoteConn.reset();
    }
    if (pendingConn) pendingConn->Close();
    if (!closed) {
      closed = true;
      if (listed) {
        last = statusLocked();
        last->since = std::chrono::system_clock::now();
        last->reason = endReason.empty() ? "closed" : endReason;
        history.Ended(last->since);
        last->history = history.View();
      }
    }
    givePlace = relaying;
    relaying = false;
  }
  if (givePlace) relaysLive.fetch_sub(1);
  if (last) recordEnded(std::move(*last));
  // Wakes the timer and a reconnect's pause.
  closing.request_stop();
}

}  // namespace orvalis
