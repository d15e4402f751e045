// Round-trip times of small game packets (20-60 bytes) between a fake game
// client and an echoing fake game host, both in this process: (a) directly,
// (b) through the running client program, joined the way the game client
// joins (its LAN advertisement, its join listener, REQJOIN), (c) through
// socat as a plain TCP relay. The relay of (b) and socat each run in a
// process of their own, so both pay the same hops between processes. The
// three paths are measured in alternating rounds within one run, so that
// load elsewhere on the machine touches them alike.
//
//   bench_relay_latency --standin-port N [--client-pid N] [--round-trips 20000]
//
// The client must be logged in to the stand-in on that port. It advertises
// games, so this runs in a private network namespace (bench/run sees to it).

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/options.h"
#include "peers/peers.h"
#include "platform/log.h"
#include "protocol/bytes.h"
#include "protocol/packets.h"

extern char** environ;

namespace {

using namespace orvalis;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// One round trip per path in turn, the order turning every time, so that a
// burst of load elsewhere falls on all three paths alike rather than on one
// path's tail.
constexpr int kMinRoundTrips = 2000;
constexpr int kWarmup = 300;
constexpr const char* kGameName = "Relay bench";

struct Path {
  explicit Path(const char* n) : name(n) {}
  const char* name;
  peers::FakeGameClient client;
  std::vector<double> rttMicros;
};

Bytes gamePacket(std::uint32_t i) {
  // 20 to 60 bytes in all.
  Bytes p(20 + i % 41);
  p[0] = kGameHeader;
  p[1] = 0x26;
  const auto seq = littleEndianUint32(i);
  std::copy(seq.begin(), seq.end(), p.begin() + 4);
  for (std::size_t k = 8; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i + k);
  setPacketLength(p);
  return p;
}

bool roundTrip(Path& path, std::uint32_t i, bool record) {
  const Bytes p = gamePacket(i);
  const auto start = Clk::now();
  path.client.Send(p);
  const auto back = path.client.Read();
  if (!back) {
    std::fprintf(stderr, "%s: read failed: %s\n", path.name, back.error().c_str());
    return false;
  }
  const auto end = Clk::now();
  if (*back != p) {
    std::fprintf(stderr, "%s: packet %u came back changed\n", path.name, i);
    return false;
  }
  if (record) path.rttMicros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  return true;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t idx = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[idx];
}

std::uint16_t freePort() {
  auto l = net::TcpListener::Listen(net::kLoopback, 0);
  return l ? (*l)->Port() : 0;
}

// utime + stime of a process, in milliseconds.
double cpuMillis(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return 1e3 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Advert {
  std::uint32_t uid;
  std::uint32_t entryKey;
  std::uint16_t port;
};

// The GAMEINFO of the bench's game, if the datagram is one.
std::optional<Advert> parseAdvert(const Bytes& d) {
  const std::string name(kGameName);
  if (!isPacket(d, kGameHeader, game::kGameInfo) || d.size() < 20 + name.size() + 1 + 2) return std::nullopt;
  if (!std::equal(name.begin(), name.end(), d.begin() + 20) || d[20 + name.size()] != 0) return std::nullopt;
  return Advert{readUint32LE(&d[12]), readUint32LE(&d[16]),
                static_cast<std::uint16_t>(d[d.size() - 2] | (d[d.size() - 1] << 8))};
}

int failRun(const std::string& why) {
  std::fprintf(stderr, "bench_relay_latency: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = driver::parseOptions(
      argc, argv, {.numbers = {{"--standin-port", driver::kRequired}, {"--client-pid", 0}, {"--round-trips", 20000}}});
  if (!options) {
    std::fprintf(stderr, "usage: bench_relay_latency --standin-port N [--client-pid N] [--round-trips 20000]\n");
    return 2;
  }
  const struct {
    int standinPort, clientPid, roundTrips;
  } args{options->number("--standin-port"), options->number("--client-pid"),
         std::max(kMinRoundTrips, options->number("--round-trips"))};
  log::SetSinkForTest([](std::string_view) {});

  peers::FakeGameHostOptions hostOptions;
  hostOptions.echo = true;
  peers::FakeGameHost host(hostOptions);
  if (auto started = host.Start(); !started) return failRun("fake host: " + started.error());

  Path direct("direct");
  Path relayed("client");
  Path socat("socat");

  // (a) straight to the host.
  if (auto joined = direct.client.Connect(host.Port(), false); !joined) return failRun("direct: " + joined.error());
  direct.client.SendReqJoin("bench", 1, 0);
  if (!host.WaitForJoin(10s)) return failRun("direct: the fake host saw no join");

  // (b) through the client program: the service lists the game, the client
  // advertises it, the game client joins through the advertised port.
  peers::AdvertListener adverts;
  if (auto opened = adverts.Open(); !opened) return failRun("UDP 6112: " + opened.error());
  httplib::Client standin("127.0.0.1", args.standinPort);
  const nlohmann::json world = {
      {"games",
       {{{"name", kGameName}, {"map", "Maps\\(2)EchoIsles.w3x"}, {"host_name", "Bench"}, {"slots_total", 2},
         {"slots_open", 1}, {"host_address", "127.0.0.1"}, {"host_port", host.Port()}, {"host_counter", 7},
         {"entry_key", 4242}, {"list", "website"}, {"app_game", {{"id", 9001}, {"bot_id", 120}}}}}}};
  auto wr = standin.Post("/standin/world", world.dump(), "application/json");
  if (!wr || wr->status != 200) return failRun("the stand-in refused the world");
  // Each intake re-advertises the game under a new uid, so a join may race
  // one and is then tried again.
  bool joined = false;
  for (int attempt = 0; attempt < 3 && !joined; ++attempt) {
    if (!adverts.Received().WaitFor(
            [](const std::vector<Bytes>& all) {
              return std::any_of(all.begin(), all.end(), [](const Bytes& d) { return parseAdvert(d).has_value(); });
            },
            30s))
      return failRun("no advertisement of the game within 30 s");
    std::optional<Advert> latest;
    for (const Bytes& d : adverts.Received().All()) {
      if (auto a = parseAdvert(d)) latest = a;
    }
    if (attempt > 0) relayed.client.Close();
    if (auto joined = relayed.client.Connect(latest->port, false); !joined) {
      return failRun("join listener: " + joined.error());
    }
    relayed.client.SendReqJoin("bench", latest->uid, latest->entryKey);
    joined = host.WaitForJoin(10s) != nullptr;
  }
  adverts.Close();
  if (!joined) return failRun("the fake host saw no join through the client");

  // (c) through socat.
  const std::uint16_t socatPort = freePort();
  const std::string listenArg = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,nodelay";
  const std::string connectArg = "TCP:127.0.0.1:" + std::to_string(host.Port()) + ",nodelay";
  const char* socatArgv[] = {"socat", listenArg.c_str(), connectArg.c_str(), nullptr};
  pid_t socatPid = 0;
  if (posix_spawnp(&socatPid, "socat", nullptr, nullptr, const_cast<char**>(socatArgv), environ) != 0) {
    return failRun("cannot start socat");
  }
  Status socatUp = orvalis::fail("not up");
  for (int i = 0; i < 200 && !socatUp; ++i) {
    std::this_thread::sleep_for(10ms);
    socatUp = socat.client.Connect(socatPort, false);
  }
  if (!socatUp) {
    kill(socatPid, SIGTERM);
    return failRun("socat: " + socatUp.error());
  }
  socat.client.SendReqJoin("bench", 1, 0);

  Path* paths[] = {&direct, &relayed, &socat};
  std::uint32_t seq = 0;
  bool ok = true;
  for (Path* p : paths) {
    for (int i = 0; i < kWarmup && ok; ++i) ok = roundTrip(*p, seq++, false);
  }
  for (int round = 0; round < args.roundTrips && ok; ++round) {
    for (int k = 0; k < 3 && ok; ++k) ok = roundTrip(*paths[(round + k) % 3], seq++, true);
  }

  // A relayed game at rest: the client should sleep.
  double idleCpu = -1;
  if (args.clientPid > 0) {
    const double before = cpuMillis(args.clientPid);
    std::this_thread::sleep_for(1s);
    idleCpu = cpuMillis(args.clientPid) - before;
  }

  relayed.client.Close();
  socat.client.Close();
  kill(socatPid, SIGTERM);
  waitpid(socatPid, nullptr, 0);
  if (!ok) return 1;

  std::printf("round trips of 20-60 byte game packets, %d per path, loopback\n", args.roundTrips);
  std::printf("%-12s %12s %12s\n", "path", "median us", "p99 us");
  double med[3], p99[3];
  for (int i = 0; i < 3; ++i) {
    med[i] = percentile(paths[i]->rttMicros, 0.5);
    p99[i] = percentile(paths[i]->rttMicros, 0.99);
    std::printf("%-12s %12.1f %12.1f\n", paths[i]->name, med[i], p99[i]);
  }
  std::printf("added over direct, median: client %.1f us, socat %.1f us (client/socat %.2f)\n", med[1] - med[0],
              med[2] - med[0], (med[1] - med[0]) / (med[2] - med[0]));
  std::printf("added over direct, p99:    client %.1f us, socat %.1f us (client/socat %.2f)\n", p99[1] - p99[0],
              p99[2] - p99[0], (p99[1] - p99[0]) / (p99[2] - p99[0]));
  if (idleCpu >= 0) std::printf("client CPU during 1 s of idle relaying: %.0f ms\n", idleCpu);
  return 0;
}
