// Soak driver: plays the game host and the game client around a running
// client program for a long relayed game, and watches the program's
// resources while it does.
//
// The host side lives in this process (a fake game host with disconnect
// protection, listed by the stand-in service); the game client side finds
// the game through its LAN advertisement, joins it, both run the game's
// lobby, and then both sides send numbered packets (the client answering
// each action with a keepalive) while the host cuts its connection at
// random. At the end
// every packet must have arrived exactly once and in order, every cut must
// have been reconnected, and the program's RSS, threads and descriptors must
// not have grown.
//
//   orvalis-soak --ui-port N --standin-port N --client-pid N --seconds N [--check]
//
// --check fails the run when the program's resources grew beyond a small
// tolerance; without it they are only reported. Runs inside a private
// network namespace (scripts/soak.sh sets everything up).

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/traffic.h"
#include "peers/peers.h"
#include "platform/log.h"
#include "protocol/packets.h"

namespace {

using namespace orvalis;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr const char* kGameName = "Soak relay";
constexpr const char* kUser = "soak";
constexpr std::uint32_t kEntryKey = 0x50AC0001;
constexpr std::uint8_t kClientPacketId = peers::lobby::kOutgoingAction;
constexpr std::uint8_t kJoinerPid = 2;
constexpr auto kSendInterval = 20ms;  // each side: 50 packets a second
constexpr auto kWarmup = 10s;  // past the threads of the window's start
constexpr auto kReconnectLimit = 20s;
constexpr auto kDrainLimit = 30s;

// Growth allowed between the baseline and the end.
constexpr long kThreadSlack = 2;
constexpr long kFdSlack = 4;
constexpr double kRssSlack = 0.20;

// ------------------------------------------------- the program's resources

void printUsage(const char* when, const driver::Usage& u) {
  std::printf("soak: client %-9s RSS %6ld kB, threads %3ld, open fds %3ld\n", when, u.rssKb, u.threads, u.fds);
  std::fflush(stdout);
}

// ------------------------------------------------------------- advertisements

// The GAMEINFO of our game, if the datagram is one.
std::optional<peers::Advert> parseAdvert(const Bytes& d) { return peers::parseAdvert(d, kGameName); }

std::vector<peers::Advert> adverts(peers::AdvertListener& l) {
  std::vector<peers::Advert> out;
  for (const Bytes& d : l.Received().All()) {
    if (auto a = parseAdvert(d)) out.push_back(*a);
  }
  return out;
}

// ------------------------------------------------------------- checks

// Everything but the host's numbered actions: the lobby, chat notices and
// the empty actions that the client injects.
bool isClientNoise(const Bytes& p) {
  return !isPacket(p, kGameHeader, game::kIncomingAction) ||
         std::equal(p.begin(), p.end(), EmptyAction.begin(), EmptyAction.end());
}

std::size_t countNumbered(peers::HostSession& s) {
  std::size_t n = 0;
  for (const Bytes& p : s.Received().All()) n += isPacket(p, kGameHeader, kClientPacketId);
  return n;
}

std::size_t countActions(peers::FakeGameClient& c) {
  std::size_t n = 0;
  for (const Bytes& p : c.Received().All()) n += !isClientNoise(p);
  return n;
}

int failRun(const std::string& why) {
  std::printf("soak: FAIL: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = driver::parseOptions(
      argc, argv, {.numbers = driver::withClientOptions({{"--seconds", 40}}), .flags = {"--check"}});
  if (!options) {
    std::fprintf(stderr,
                 "usage: orvalis-soak --ui-port N --standin-port N --client-pid N --seconds N [--check]\n");
    return 2;
  }
  const int seconds = options->number("--seconds");
  const bool check = options->flag("--check");
  const int clientPid = options->number("--client-pid");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::SetSinkForTest([](std::string_view) {});

  peers::FakeGameHostOptions hostOptions;
  hostOptions.gps = true;
  hostOptions.numEmptyActions = 2;
  hostOptions.ackEvery = 3;  // acknowledgements lag, so reconnects have something to resend
  peers::FakeGameHost host(hostOptions);
  if (auto started = host.Start(); !started) return failRun("fake game host: " + started.error());

  // The stand-in lists one game: ours, with the map the lobby checks.
  peers::LobbySetup lobby;
  lobby.hostName = "SoakHost";
  lobby.map = {"Maps\\Download\\Soak.w3x", 1234567, 0x50AC0C32, 0x50AC0C5E, {}};
  for (std::size_t i = 0; i < lobby.map.sha1.size(); ++i) lobby.map.sha1[i] = static_cast<std::uint8_t>(0x50 + i);
  lobby.slots = 2;
  lobby.joinerPid = kJoinerPid;
  httplib::Client standin("127.0.0.1", options->number("--standin-port"));
  standin.set_read_timeout(10, 0);
  const nlohmann::json world = {
      {"accounts", {{{"username", kUser}, {"password", kUser}, {"session_key", 0x50AC}}}},
      {"games",
       {{{"name", kGameName},
         {"map", lobby.map.path},
         {"map_size", lobby.map.size},
         {"map_crc32", lobby.map.crc32},
         {"map_checksum", lobby.map.checksum},
         {"map_sha1", "505152535455565758595A5B5C5D5E5F60616263"},
         {"host_name", lobby.hostName},
         {"slots_total", 2},
         {"slots_open", 1},
         {"host_address", "127.0.0.1"},
         {"host_port", host.Port()},
         {"host_counter", 7},
         {"entry_key", kEntryKey},
         {"list", "website"},
         {"app_game", {{"id", 9001}, {"bot_id", 120}, {"location", "Loopback"}}}}}}};
  if (auto loaded = driver::loadWorld(standin, world); !loaded) return failRun(loaded.error());

  peers::AdvertListener listener;
  if (auto opened = listener.Open(); !opened) return failRun("UDP 6112: " + opened.error());

  const auto key = driver::pageKey(clientPid);
  if (!key) return failRun(key.error());
  httplib::Client ui = driver::uiClient(options->number("--ui-port"), *key);
  ui.set_read_timeout(30, 0);
  if (auto login = driver::logIn(ui, kUser, kUser); !login) return failRun(login.error());
  const driver::Usage atLogin = driver::sample(clientPid);
  printUsage("at login", atLogin);

  // Join through the latest advertisement: each intake re-advertises the
  // game under a new uid, so a join may race one and is then tried again.
  peers::FakeGameClient client({.answerLobby = true});
  std::shared_ptr<peers::HostSession> session;
  for (int attempt = 0; attempt < 3 && !session; ++attempt) {
    if (!listener.Received().WaitFor(
            [](const std::vector<Bytes>& all) {
              return std::any_of(all.begin(), all.end(), [](const Bytes& d) { return parseAdvert(d).has_value(); });
            },
            30s))
      return failRun("no advertisement of the game within 30 s");
    const peers::Advert a = adverts(listener).back();
    if (attempt > 0) client.Close();
    if (auto joined = client.Connect(a.port); !joined) return failRun("join listener: " + joined.error());
    client.SendReqJoin(kUser, a.uid, a.entryKey);
    session = host.WaitForJoin(10s);
  }
  if (!session) return failRun("the game host saw no join");

  if (peers::OpenLobby(*session, lobby) != peers::LobbyResult::kSeated)
    return failRun("the game client did not answer the map check with the map's size");
  const auto protectedBy = Clk::now() + 10s;
  while (!session->GpsActive() && Clk::now() < protectedBy) std::this_thread::sleep_for(10ms);
  if (!session->GpsActive()) return failRun("disconnect protection never started");
  if (!peers::StartGame(*session, lobby, 0ms)) return failRun("the game client never reported loading");
  const std::uint8_t hostPid = peers::hostPidBeside(kJoinerPid);

  // Both directions, numbered, until told to stop. The host's first action
  // makes the relay worth reconnecting.
  driver::NumberedTraffic traffic(*session, client, kClientPacketId, hostPid, kSendInterval);

  // The page asks for the lists every second.
  std::atomic<bool> polling{true};
  std::atomic<int> polls{0}, pollFailures{0}, pollsWithoutGame{0};
  std::mutex pollMu;
  std::string firstPollProblem;
  std::thread poller([&] {
    httplib::Client page = driver::uiClient(options->number("--ui-port"), *key);
    page.set_read_timeout(10, 0);
    while (polling) {
      const auto next = Clk::now() + 1s;
      auto r = page.Post("/games", "", "application/x-www-form-urlencoded");
      ++polls;
      std::string problem;
      if (!r || r->status != 200) {
        ++pollFailures;
        problem = r ? "status " + std::to_string(r->status) : httplib::to_string(r.error());
      } else {
        if (!driver::listsGame(r->body, kGameName)) {
          ++pollsWithoutGame;
          problem = "game missing from: " + r->body.substr(0, 200);
        }
      }
      if (!problem.empty()) {
        std::lock_guard lock(pollMu);
        if (firstPollProblem.empty()) firstPollProblem = problem;
      }
      std::this_thread::sleep_for(next - Clk::now());
    }
  });

  // Cuts at random every 2 to 5 seconds; each must be reconnected.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pauseMs(2000, 5000);
  const auto start = Clk::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::optional<driver::Usage> baseline;
  auto nextReport = start + 10s;
  int cuts = 0, reconnected = 0;
  std::string cutProblem;
  while (Clk::now() < end && cutProblem.empty()) {
    const auto pauseEnd = std::min<Clk::time_point>(end, Clk::now() + std::chrono::milliseconds(pauseMs(rng)));
    while (Clk::now() < pauseEnd) {
      std::this_thread::sleep_for(std::min<Clk::duration>(100ms, pauseEnd - Clk::now()));
      // The baseline once the relay, a reconnect and a few polls have run.
      if (!baseline && cuts > 0 && Clk::now() - start >= kWarmup) {
        baseline = driver::sample(clientPid);
        printUsage("baseline", *baseline);
      }
      if (Clk::now() >= nextReport) {
        nextReport += 10s;
        const driver::Usage u = driver::sample(clientPid);
        std::printf("soak: %3llds: %d cuts, %d reconnected, %u/%u packets sent, RSS %ld kB, threads %ld, fds %ld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clk::now() - start).count()),
                    cuts, reconnected, traffic.SentByClient(), traffic.SentByHost(), u.rssKb, u.threads, u.fds);
      }
    }
    if (Clk::now() >= end) break;
    session->Cut();
    ++cuts;
    if (session->WaitForReconnects(cuts, kReconnectLimit)) {
      ++reconnected;
    } else {
      cutProblem = "cut " + std::to_string(cuts) + " was not reconnected within 20 s";
    }
  }
  traffic.Stop();

  // Everything sent must arrive, once, in order.
  const std::uint32_t clientSent = traffic.SentByClient(), hostSent = traffic.SentByHost();
  const auto drainBy = Clk::now() + kDrainLimit;
  while (Clk::now() < drainBy &&
         (countNumbered(*session) < clientSent || countActions(client) < hostSent))
    std::this_thread::sleep_for(100ms);
  polling = false;
  poller.join();
  const driver::Usage atEnd = driver::sample(clientPid);

  std::vector<std::optional<std::uint32_t>> atHost, atClient;
  for (const Bytes& p : session->Received().All()) {
    if (isPacket(p, kGameHeader, kClientPacketId)) atHost.push_back(peers::numberOf(p, kClientPacketId));
  }
  std::size_t badChecksums = 0;
  for (const Bytes& p : client.Received().All()) {
    if (isPacket(p, kGameHeader, game::kIncomingAction)) badChecksums += !peers::actionChecksumValid(p);
    if (!isClientNoise(p)) atClient.push_back(peers::actionNumberOf(p));
  }
  const driver::SeqCheck up = driver::checkSequence(atHost, clientSent);
  const driver::SeqCheck down = driver::checkSequence(atClient, hostSent);
  std::set<std::uint32_t> intakeUids;
  for (const peers::Advert& a : adverts(listener)) intakeUids.insert(a.uid);
  const double ran = std::chrono::duration<double>(Clk::now() - start).count();

  std::printf("soak: ran %.0f s: %d cuts, %d reconnects survived (host saw %d)\n", ran, cuts, reconnected,
              session->Reconnects());
  std::printf("soak: game client -> game host: %u sent, %zu received, lost %zu, duplicated %zu, out of order %zu, foreign %zu\n",
              clientSent, atHost.size(), up.lost, up.duplicated, up.outOfOrder, up.foreign);
  std::printf("soak: game host -> game client: %u sent, %zu received, lost %zu, duplicated %zu, out of order %zu, foreign %zu\n",
              hostSent, atClient.size(), down.lost, down.duplicated, down.outOfOrder, down.foreign);
  std::printf("soak: packets checked: %zu, none lost or duplicated: %s, action checksums wrong: %zu\n",
              atHost.size() + atClient.size(), up.ok() && down.ok() ? "yes" : "NO", badChecksums);
  std::printf("soak: /games polled %d times: %d failed, %d without the game\n", polls.load(), pollFailures.load(),
              pollsWithoutGame.load());
  std::printf("soak: intakes seen as advertisements under a new uid: %zu\n", intakeUids.size());
  printUsage("at login", atLogin);
  if (baseline) printUsage("baseline", *baseline);
  printUsage("at end", atEnd);

  int status = 0;
  auto problem = [&status](const std::string& why) {
    std::printf("soak: FAIL: %s\n", why.c_str());
    status = 1;
  };
  if (!cutProblem.empty()) problem(cutProblem);
  if (cuts == 0) problem("the run was too short for a single cut");
  if (!up.ok()) problem("packets from the game client were lost, duplicated or reordered");
  if (!down.ok()) problem("packets from the game host were lost, duplicated or reordered");
  if (badChecksums > 0) problem("action packets reached the game client with a wrong checksum");
  if (pollFailures > 0 || pollsWithoutGame > 0) problem("/games: " + firstPollProblem);
  if (intakeUids.size() < 2) problem("fewer than two intakes were advertised");
  if (!baseline) {
    problem("no baseline sample: the run ended before its warm-up");
  } else if (check) {
    if (atEnd.threads > baseline->threads + kThreadSlack)
      problem("threads grew from " + std::to_string(baseline->threads) + " to " + std::to_string(atEnd.threads));
    if (atEnd.fds > baseline->fds + kFdSlack)
      problem("open fds grew from " + std::to_string(baseline->fds) + " to " + std::to_string(atEnd.fds));
    if (static_cast<double>(atEnd.rssKb) > static_cast<double>(baseline->rssKb) * (1 + kRssSlack))
      problem("RSS grew from " + std::to_string(baseline->rssKb) + " kB to " + std::to_string(atEnd.rssKb) + " kB");
  }
  if (status == 0) std::printf("soak: PASS\n");

  client.Close();
  listener.Close();
  host.Stop();
  return status;
}
