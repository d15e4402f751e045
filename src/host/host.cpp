#include "host/host.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_set>

#include "platform/log.h"
#include "platform/stackdump.h"
#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/record.h"
#include "web/bot_tables.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// The game client listens for LAN advertisements on this port.
constexpr std::uint16_t kAdvertisePort = 6112;
// A record older than this is gone from the table, so a join quoting its
// uid is refused.
constexpr auto kGameAgeLimit = 60s;
// Pause after a join port that fails to bind, before the next one.
constexpr auto kPortRetryWait = 1s;
// An address whose text begins so already reaches the game client locally.
constexpr std::string_view kLoopbackPrefix = "127.0.";
// A task of the Host that fails unexpectedly is started again after a
// pause, doubling from the first to the longest, so that a failure that
// repeats neither spins nor floods the log; a task that ran longer than the
// longest pause before it failed starts again after the first.
constexpr auto kFirstRestartPause = 1s;
constexpr auto kLongestRestartPause = 60s;

}  // namespace

// Neither uid nor port is compared. A uid is drawn anew at every intake, so a filter holding one
// would stop matching after one cycle.
bool Filter::Match(const GameInfo& game) const {
  return game.Gamename == Gamename && game.RemoteAddr == RemoteAddr;
}

std::vector<net::IPv4> getLocalAddresses(const InterfaceLister& list) {
  const auto interfaces = list();
  if (!interfaces) {
    log::Printf("[util] warning: error getting interfaces: %s", interfaces.error().c_str());
    return {};
  }
  std::vector<net::IPv4> out;
  for (const auto& iface : *interfaces) {
    out.insert(out.end(), iface.v4.begin(), iface.v4.end());
  }
  return out;
}

std::vector<net::IPv4> advertiseTargets(std::vector<net::IPv4> local) {
  const bool hasLoopback = std::any_of(local.begin(), local.end(), [](const net::IPv4& a) {
    return a.String().starts_with(kLoopbackPrefix);
  });
  // An empty list, as after a failed enumeration, still yields one target.
  if (!hasLoopback) local.push_back(net::kLoopback);
  return local;
}

bool isLocalPeer(net::IPv4 peer, const std::vector<net::IPv4>& ownAddresses) {
  // Tested before the list, so a loopback peer is still accepted when enumeration failed and
  // ownAddresses is empty.
  if (peer.IsLoopback()) return true;
  return std::find(ownAddresses.begin(), ownAddresses.end(), peer) != ownAddresses.end();
}

// ------------------------------------------------------------------ creation

Result<std::shared_ptr<Host>> NewHost(std::int32_t war3Version, std::string username,
                                      std::int64_t sessionKey, HostOptions options) {
  auto sock = net::UdpSocket::Open(net::kAnyAddress, 0);
  if (!sock) return fail("error creating UDP socket: " + sock.error());

  std::vector<net::IPv4> targets = advertiseTargets(getLocalAddresses(options.listInterfaces));
  log::Printf("[host] detected local IPs: %s", net::FormatList(targets).c_str());

  std::shared_ptr<Host> host(new Host());
  host->bcastConn = std::move(*sock);
  host->udpTargets = std::move(targets);
  host->war3Version = war3Version;
  host->options = std::move(options);
  host->options.connection.tasks = &host->tasks;
  Clock& clock = *host->options.clock;
  if (!host->options.connection.refusals) host->options.connection.refusals = std::make_shared<JoinRefusalLog>(clock);
  host->refusedAddress = std::make_unique<log::Throttled>(clock);
  host->refusedUser = std::make_unique<log::Throttled>(clock);
  // Not started: logged; games are still advertised, with port 0.
  (void)host->tasks.Start("join-listener",
                          [h = host.get(), username = std::move(username), sessionKey](std::stop_token stop) {
                            h->supervise("join-listener", stop, [&] { h->listen(username, sessionKey); });
                          });
  return host;
}

Host::~Host() {
  // Close has to come before Wait: a listener blocked in Accept returns only once its socket is
  // closed.
  Close();
  tasks.Wait();
}

void Host::Wait() { tasks.Wait(); }

bool Host::Run(std::string_view name, std::function<void(std::stop_token)> task) {
  return tasks.Start(name, [this, name = std::string(name), task = std::move(task)](std::stop_token stop) {
    supervise(name, stop, [&] { task(stop); });
  });
}

void Host::supervise(const std::string& name, std::stop_token stop, const std::function<void()>& body) {
  std::chrono::seconds pause = kFirstRestartPause;
  for (;;) {
    const Clock::TimePoint started = options.clock->Now();
    std::string why;
    try {
      body();
      return;  // ended on purpose: the Host closed, or the task was done
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown failure";
    }
    if (options.clock->Now() - started > kLongestRestartPause) pause = kFirstRestartPause;
    bool closing;
    {
      std::lock_guard lock(mu);
      closing = closed;
    }
    if (closing) {
      log::Printf("[host] error: task %s failed: %s", name.c_str(), why.c_str());
      return;
    }
    log::Printf("[host] error: task %s failed: %s; starting it again in %lld s", name.c_str(), why.c_str(),
                static_cast<long long>(pause.count()));
    if (!options.clock->SleepFor(pause, stop)) return;
    log::Printf("[host] starting task %s again", name.c_str());
    pause = std::min<std::chrono::seconds>(pause * 2, kLongestRestartPause);
  }
}

// ------------------------------------------------------------------ the table

std::shared_ptr<const GameInfo> Host::addGame(ByteView record) {
  std::uint32_t uid;
  std::uint16_t port;
  {
    std::lock_guard lock(mu);
    // The first uid is 1. A record that then fails to parse leaves a gap, as its number is not
    // reused. The lock ends before parsing, since parseGame takes mu itself.
    uid = ++gameCounter;
    port = serverPort;
  }
  // One bad record must not end the intake: log it and go on without it.
  try {
    return parseGame(record, uid, port);
  } catch (const std::exception& e) {
    DumpStackToLog();
    log::Printf("[host] WARNING!!: addGame panic: %s", e.what());
  } catch (...) {
    DumpStackToLog();
    log::Line("[host] WARNING!!: addGame panic: unknown failure");
  }
  return nullptr;
}

std::shared_ptr<const GameInfo> Host::parseGame(ByteView record, std::uint32_t uid,
                                                std::uint16_t port) {
  std::optional<ServiceRecord> parsed = parseServiceRecord(record, uid, port, war3Version);
  if (!parsed) return nullptr;
  net::IPv4 remoteAddr;
  remoteAddr.b = parsed->RemoteAddr;

  auto game = std::make_shared<GameInfo>();
  game->Gamename = std::move(parsed->Gamename);
  game->UID = uid;
  game->RemoteAddr = remoteAddr;
  game->RemotePort = parsed->RemotePort;
  game->HostCounter = parsed->HostCounter;
  game->bytes = std::move(parsed->bytes);
  // With 12 slots in total and 3 open, 9 are taken.
  game->SlotsTaken = static_cast<std::int32_t>(parsed->SlotsTotal - parsed->SlotsOpen);
  game->SlotsTotal = static_cast<std::int32_t>(parsed->SlotsTotal);
  game->Map = std::move(parsed->Map);

  std::lock_guard lock(mu);
  // Called with mu held, which fits the order mu, then thirdPartyMu. An address without a label
  // gives true.
  game->UseSessionKey = GetThirdPartyBot(remoteAddr.String()).empty();
  game->time = options.clock->Now();
  std::shared_ptr<const GameInfo> entry = std::move(game);
  // From here on the record is shared and const, so every field must be set before this line.
  games[uid] = entry;
  return entry;
}

std::shared_ptr<const GameInfo> Host::GetGame(std::uint32_t uid) {
  std::lock_guard lock(mu);
  auto it = games.find(uid);
  // The caller shares ownership, so the game stays valid after cleanup drops it from the table.
  return it == games.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const GameInfo>> Host::ListGames() {
  std::lock_guard lock(mu);
  return lastGames;
}

std::uint16_t Host::ServerPort() {
  std::lock_guard lock(mu);
  return serverPort;
}

std::size_t Host::AdvertisedCount() {
  std::lock_guard lock(mu);
  return activeGames.size();
}

AdvertStatus Host::Advertising() {
  std::lock_guard lock(mu);
  AdvertStatus s;
  s.games = activeGames.size();
  if (filter && activeGames.size() == 1 && filter->Match(*activeGames.front())) {
    s.picked = activeGames.front()->Gamename;
  }
  s.broadcast = !noBroadcast;
  s.targets = udpTargets.size() + (noBroadcast ? 0 : 1);
  s.lastSent = lastSent;
  s.joinPort = serverPort;
  s.version = war3Version;
  return s;
}

// ------------------------------------------------------------------ advertising

void Host::SetGames(const std::vector<Bytes>& records) {
  // The poller comes by every few seconds: what a flood's refusal lines left
  // out is written now, not only with the next refusal of its kind.
  refusedAddress->Flush();
  refusedUser->Flush();
  options.connection.refusals->Flush();
  std::vector<std::shared_ptr<const GameInfo>> kept;
  std::unordered_set<std::string> names;
  for (const Bytes& record : records) {
    auto game = addGame(record);
    if (game && names.insert(game->Gamename).second) kept.push_back(std::move(game));
  }
  log::Printf("[host] got %d games", static_cast<int>(kept.size()));

  std::lock_guard lock(mu);
  lastGames = kept;
  if (filter) {
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const auto& game) { return filter->Match(*game); });
    if (it != kept.end()) kept = {*it};
  }
  setGames(kept);
}

void Host::SetNoBroadcast(bool value) {
  std::lock_guard lock(mu);
  noBroadcast = value;
}

void Host::ShowOnly(std::uint32_t uid) {
  std::lock_guard lock(mu);
  auto it = games.find(uid);
  if (it == games.end()) {
    filter.reset();
    return;
  }
  filter = Filter{it->second->Gamename, it->second->RemoteAddr};
  // The argument holds its own shared_ptr, needed because the cleanup in setGames may erase the
  // very entry that it points to.
  setGames({it->second});
}

void Host::setGames(const std::vector<std::shared_ptr<const GameInfo>>& list) {
  cleanup();
  for (const auto& game : activeGames) decreateGame(game->UID);
  activeGames = list;
  std::vector<ByteView> packets;
  packets.reserve(list.size());
  for (const auto& game : list) packets.emplace_back(game->bytes);
  bcastmany(packets);
  if (!list.empty()) lastSent = std::chrono::system_clock::now();
}

void Host::cleanup() {
  const Clock::TimePoint now = options.clock->Now();
  // Age must exceed the limit: a record exactly 60 s old stays, one of 61 s goes.
  std::erase_if(games, [&](const auto& entry) { return now - entry.second->time > kGameAgeLimit; });
}

void Host::decreateGame(std::uint32_t uid) { bcast(buildDecreateGame(uid)); }

// Send failures are ignored: one unreachable target must not stop the rest,
// and the next round of adverts tries again.
void Host::advertise(net::IPv4 target, ByteView packet) {
  (void)bcastConn->SendTo(target, kAdvertisePort, packet);
}

void Host::bcast(ByteView packet) {
  for (const net::IPv4& target : udpTargets) advertise(target, packet);
  if (!noBroadcast) advertise(net::kBroadcast, packet);
}

void Host::bcastmany(const std::vector<ByteView>& packets) {
  for (const net::IPv4& target : udpTargets) {
    for (ByteView packet : packets) advertise(target, packet);
  }
  if (noBroadcast) return;
  for (ByteView packet : packets) advertise(net::kBroadcast, packet);
}

void Host::Close() {
  std::shared_ptr<net::TcpListener> listening;
  {
    std::lock_guard lock(mu);
    // Set under the same lock that listen holds to publish ln. Either this call sees the listener
    // and closes it, or listen sees closed and gives up its new socket.
    closed = true;
    listening = ln;
  }
  closedCv.notify_all();
  if (listening) listening->Close();
  if (bcastConn) bcastConn->Close();
  tasks.RequestStop();
}

bool Host::pauseUnlessClosed(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu);
  // The predicate covers a Close that came before the wait began as well as spurious wakeups. True
  // means the full pause passed.
  return !closedCv.wait_for(lock, pause, [&] { return closed; });
}

// ------------------------------------------------------------------ joins

void Host::listen(std::string username, std::int64_t sessionKey) {
  std::shared_ptr<net::TcpListener> listening;
  {
    // Started again after a failure: the port stays the one advertised.
    std::lock_guard lock(mu);
    if (closed) return;
    listening = ln;
  }
  const int lastPort = options.firstPort + options.portCount - 1;
  for (int i = 0; i < options.portCount && !listening; ++i) {
    const int port = options.firstPort + i;
    Result<std::unique_ptr<net::TcpListener>> candidate =
        net::TcpListener::Listen(net::kAnyAddress, static_cast<std::uint16_t>(port));
    std::unique_lock lock(mu);
    if (closed) {
      if (candidate) (*candidate)->Close();
      return;
    }
    if (candidate) {
      ln = std::move(*candidate);
      serverPort = static_cast<std::uint16_t>(port);
      lock.unlock();
      log::Printf("[host] listening tcp on port %d", port);
      listening = ln;
      break;
    }
    lock.unlock();
    log::Printf("[host] warning: failed to listen on port %d: %s", port, candidate.error().c_str());
    lock.lock();
    if (closedCv.wait_for(lock, kPortRetryWait, [&] { return closed; })) return;
  }
  if (!listening) {
    log::Printf("[host] no free port from %d to %d; joins cannot be accepted, games are advertised with port 0",
                static_cast<int>(options.firstPort), lastPort);
    return;
  }

  std::weak_ptr<Host> self = weak_from_this();
  GameLookup lookup = [self](std::uint32_t uid) -> std::shared_ptr<const GameInfo> {
    auto host = self.lock();
    return host ? host->GetGame(uid) : nullptr;
  };
  // A lasting failure (out of descriptors) would otherwise spin and flood the
  // log; a short, growing pause between failed accepts rides it out.
  constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
  constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
  std::chrono::milliseconds pause = kFirstAcceptPause;
  for (;;) {
    Result<std::shared_ptr<net::TcpConn>> accepted = listening->Accept();
    if (!accepted) {
      if (listening->IsClosed()) return;  // Close(): end quietly
      log::Printf("[host] error accepting connection: %s", accepted.error().c_str());
      if (!pauseUnlessClosed(pause)) return;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      continue;
    }
    std::shared_ptr<net::TcpConn> conn = std::move(*accepted);
    pause = kFirstAcceptPause;
    // Interfaces are listed per join so that address changes are followed;
    // loopback is always this machine, and listing them is most of what a
    // join costs the listener under a flood.
    const net::IPv4 peer = conn->RemoteAddr();
    if (!peer.IsLoopback() && !isLocalPeer(peer, getLocalAddresses(options.listInterfaces))) {
      refusedAddress->Printf("[host] refused connection from %s: not an address of this machine",
                             peer.String().c_str());
      conn->Close();
      continue;
    }
    // The join is handed the account's session key: another user's program
    // on this machine must not have it.
    if (const Result<bool> own = options.peerIsOwnUser(*conn); !own || !*own) {
      const std::string from = peer.String() + ":" + std::to_string(conn->RemotePort());
      if (own) {
        refusedUser->Printf("[host] refused connection from %s: not a program of this user", from.c_str());
      } else {
        refusedUser->Printf("[host] refused connection from %s: cannot tell whose program it is: %s", from.c_str(),
                            own.error().c_str());
      }
      conn->Close();
      continue;
    }
    // A Connection whose tasks cannot start closes itself.
    options.takeJoin(lookup, conn, username, sessionKey, options.connection);
  }
}

}  // namespace orvalis
