// orvalis-fakehost: fake game hosts with disconnect protection for the demo
// world. Each joined player gets the lobby of the world's game on that port
// (slots, the host's player, the map check), then the countdown, and a
// stream of INCOMING_ACTIONs follows until the player leaves.
//   orvalis-fakehost --ports 6200,6201 [--world FILE] [--lobby S] [--action-ms MS] [--cut-every S]

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "peers/peers.h"
#include "platform/log.h"
#include "protocol/packets.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using orvalis::Bytes;
using orvalis::log::Printf;
namespace peers = orvalis::peers;

// A joined player's slot: the host is player 1, the first joiner gets 2.
constexpr std::uint8_t kJoinerPid = 2;
// How often the acceptor looks up from waiting to see whether to stop.
constexpr auto kJoinPoll = 500ms;
// How often a running game reports its counters.
constexpr auto kReportEvery = 10s;
// The game's own countdown before loading.
constexpr auto kCountdown = 5s;
// The most slots a lobby of the classic versions has.
constexpr std::uint32_t kMaxSlots = 12;

struct Options {
  std::vector<std::uint16_t> ports;
  std::string world = ORVALIS_STANDIN_WORLDS_DIR "/demo.json";
  std::chrono::seconds lobby{3};
  std::chrono::milliseconds actionInterval{500};
  std::chrono::seconds cutEvery{0};  // 0: never cut
};

std::atomic<bool> stopping{false};

int usage(const char* why) {
  if (why) std::fprintf(stderr, "orvalis-fakehost: %s\n", why);
  std::fprintf(stderr,
               "usage: orvalis-fakehost --ports P1[,P2...] [--world FILE] [--lobby S] [--action-ms MS] [--cut-every S]\n"
               "  --ports      TCP ports on 127.0.0.1, one fake game host each\n"
               "  --world      the stand-in's world file: the game listed on each port gives\n"
               "               its lobby (map, slots, host name); default the demo world\n"
               "  --lobby      seconds between the join and the game start (default 3)\n"
               "  --action-ms  interval of the game's action packets (default 500)\n"
               "  --cut-every  cut the player's connection every S seconds of play, to\n"
               "               show the reconnect (default 0: never)\n");
  return 2;
}

bool parsePorts(std::string text, std::vector<std::uint16_t>& ports) {
  text += ',';
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    const auto v = orvalis::cli::parseNumber(text.substr(start, comma - start), 1, 65535);
    if (!v) return false;
    ports.push_back(static_cast<std::uint16_t>(*v));
  }
  return !ports.empty();
}

// The lobby of the world's game at 127.0.0.1:port, or a plain two-slot one.
peers::LobbySetup lobbyFor(const orvalis::standin::World& world, std::uint16_t port) {
  namespace standin = orvalis::standin;
  peers::LobbySetup setup;
  setup.war3Version = world.war3Version;
  setup.joinerPid = kJoinerPid;
  standin::Game game;
  game.mapPath = "Maps\\Download\\Arena.w3x";
  game.hostName = "FakeHost";
  game.slotsTotal = 2;
  game.slotsOpen = 1;
  standin::DeriveMapFields(game);
  bool found = false;
  for (const standin::Game& g : world.games) {
    if (g.hostPort == port && g.hostAddressText == "127.0.0.1") {
      game = g;
      found = true;
      break;
    }
  }
  if (!found) Printf("[fakehost %d] no game of the world on this port: a plain two-slot lobby", port);
  setup.hostName = game.hostName;
  setup.map = {game.mapPath, game.mapSize, game.mapCrc32, game.mapChecksum, game.mapSha1};
  // The host's player and the joiner need a slot each; the other taken
  // slots are computers.
  const std::uint32_t slots = std::clamp<std::uint32_t>(game.slotsTotal, 2, kMaxSlots);
  const std::uint32_t taken = game.slotsTotal - std::min(game.slotsOpen, game.slotsTotal);
  setup.slots = static_cast<std::uint8_t>(slots);
  setup.computers = static_cast<std::uint8_t>(std::min(taken > 0 ? taken - 1 : 0, slots - 2));
  return setup;
}

// Sleeps up to d; true when the player left or the program is stopping.
bool waitOrEnd(peers::HostSession& s, std::chrono::milliseconds d) {
  return s.WaitEnded(d) || stopping.load();
}

void playGame(std::uint16_t port, std::shared_ptr<peers::HostSession> s, const Options& opt,
              const peers::LobbySetup& setup) {
  const auto req = peers::parseReqJoin(s->ReqJoin());
  if (!req) {
    Printf("[fakehost %d] the join request is not a well-formed REQJOIN (%zu bytes); playing on", port,
           s->ReqJoin().size());
  } else {
    Printf("[fakehost %d] %s joined (host counter %u, entry key %u, listen port %d, internal %s:%d)", port,
           req->name.c_str(), req->hostCounter, req->entryKey, req->listenPort,
           req->internalAddr.String().c_str(), req->internalPort);
  }

  switch (peers::OpenLobby(*s, setup)) {
    case peers::LobbyResult::kSeated:
      Printf("[fakehost %d] lobby: player id %d seated in %d slots, map %s checked", port, setup.joinerPid,
             setup.slots, setup.map.path.c_str());
      break;
    case peers::LobbyResult::kNoMapSize:
      if (!s->WaitEnded(0ms)) Printf("[fakehost %d] lobby: no MAPSIZE from the player; starting anyway", port);
      break;
    case peers::LobbyResult::kMissingMap:
      // A real game client without the map waits for a download that never
      // comes; keep it in the lobby until it leaves.
      Printf("[fakehost %d] lobby: the player does not have %s (%u bytes) and this host sends no maps; "
             "holding the lobby until the player leaves", port, setup.map.path.c_str(), setup.map.size);
      while (!waitOrEnd(*s, kJoinPoll)) {
      }
      return;
  }
  if (waitOrEnd(*s, opt.lobby)) {
    Printf("[fakehost %d] player left in the lobby", port);
    return;
  }
  Printf("[fakehost %d] countdown (disconnect protection %s)", port, s->GpsActive() ? "on" : "off");
  if (!peers::StartGame(*s, setup, kCountdown)) {
    if (waitOrEnd(*s, 0ms)) return;
    Printf("[fakehost %d] the player did not report loading; playing on", port);
  }
  Printf("[fakehost %d] game started", port);
  const std::uint8_t hostPid = peers::hostPidBeside(setup.joinerPid);

  std::uint32_t seq = 0;
  auto started = std::chrono::steady_clock::now();
  auto lastReport = started;
  auto lastCut = started;
  while (!waitOrEnd(*s, opt.actionInterval)) {
    s->Send(peers::buildIncomingAction(peers::numberedActionBytes(++seq, hostPid)));
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= kReportEvery) {
      lastReport = now;
      Printf("[fakehost %d] sent %u actions, %u packets from the player, %d reconnects, %zu unacknowledged",
             port, seq, s->ReceivedCount(), s->Reconnects(), s->Unacknowledged());
    }
    if (opt.cutEvery.count() > 0 && s->GpsActive() && now - lastCut >= opt.cutEvery) {
      lastCut = now;
      Printf("[fakehost %d] cutting the connection; the client should reconnect", port);
      s->Cut();
    }
  }
  if (!stopping.load()) {
    Printf("[fakehost %d] player left after %u actions, %d reconnects", port, seq, s->Reconnects());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(nullptr);
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    if (arg == "--ports") {
      if (!parsePorts(argv[++i], opt.ports)) return usage("bad port list");
    } else if (arg == "--world") {
      opt.world = argv[++i];
    } else if (arg == "--lobby") {
      const auto v = orvalis::cli::parseNumber(argv[++i], 0, 3600);
      if (!v) return usage("bad --lobby");
      opt.lobby = std::chrono::seconds(*v);
    } else if (arg == "--action-ms") {
      const auto v = orvalis::cli::parseNumber(argv[++i], 10, 60000);
      if (!v) return usage("bad --action-ms");
      opt.actionInterval = std::chrono::milliseconds(*v);
    } else if (arg == "--cut-every") {
      const auto v = orvalis::cli::parseNumber(argv[++i], 0, 3600);
      if (!v) return usage("bad --cut-every");
      opt.cutEvery = std::chrono::seconds(*v);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (opt.ports.empty()) return usage("--ports is required");
  orvalis::standin::World world;
  try {
    world = orvalis::standin::LoadWorldFile(opt.world);
  } catch (const orvalis::standin::WorldError& e) {
    std::fprintf(stderr, "orvalis-fakehost: %s\n", e.what());
    return 1;
  }

  // Every thread inherits the blocked stop signals; main waits for them.
  const sigset_t stopSignals = orvalis::cli::blockStopSignals();

  std::vector<std::unique_ptr<peers::FakeGameHost>> hosts;
  for (std::uint16_t port : opt.ports) {
    peers::FakeGameHostOptions ho;
    ho.port = port;
    ho.gps = true;
    auto host = std::make_unique<peers::FakeGameHost>(ho);
    if (auto started = host->Start(); !started) {
      std::fprintf(stderr, "orvalis-fakehost: port %d: %s\n", port, started.error().c_str());
      return 1;
    }
    Printf("[fakehost %d] listening on 127.0.0.1:%d, reconnect port %d", port, port,
           host->ReconnectPort());
    hosts.push_back(std::move(host));
  }

  std::mutex gamesMu;
  std::vector<std::thread> games;
  std::vector<std::thread> acceptors;
  for (auto& host : hosts) {
    peers::FakeGameHost* h = host.get();
    acceptors.emplace_back([h, &opt, &gamesMu, &games, setup = lobbyFor(world, h->Port())] {
      while (!stopping.load()) {
        auto session = h->WaitForJoin(kJoinPoll);
        if (!session) continue;
        std::lock_guard lock(gamesMu);
        games.emplace_back(playGame, h->Port(), std::move(session), std::cref(opt), setup);
      }
    });
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  stopping.store(true);
  for (auto& t : acceptors) t.join();
  for (auto& t : games) t.join();
  for (auto& host : hosts) host->Stop();
  return 0;
}
