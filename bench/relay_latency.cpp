// Round-trip times of small game packets (20-60 bytes) between the fake
// game client and an echoing fake game host: (a) directly, (b) through a
// Connection, (c) through socat as a plain TCP relay. The three paths are
// measured in alternating rounds within one run, so that load elsewhere on
// the machine touches them alike. Also reports the CPU the process burns
// while a relayed game is idle.
//
// Usage: bench_relay_latency [round trips per path, default 20000]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "peers/peers.h"
#include "platform/log.h"
#include "protocol/packets.h"

extern char** environ;

namespace {

using namespace orvalis;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// Short rounds, so that a burst of load elsewhere falls on all three paths
// alike rather than on one path's tail.
constexpr int kRounds = 2000;
constexpr int kWarmup = 300;

struct Path {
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
  Bytes back;
  std::string err;
  if (!path.client.Read(back, err)) {
    std::fprintf(stderr, "%s: read failed: %s\n", path.name, err.c_str());
    return false;
  }
  const auto end = Clk::now();
  if (back != p) {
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
  std::string err;
  auto l = net::TcpListener::Listen(net::kLoopback, 0, err);
  return l ? l->Port() : 0;
}

double cpuMillis() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int perPath = argc > 1 ? std::max(kRounds, std::atoi(argv[1])) : 20000;
  log::SetSinkForTest([](std::string_view) {});

  peers::FakeGameHostOptions hostOptions;
  hostOptions.echo = true;
  peers::FakeGameHost host(hostOptions);
  std::string err;
  if (!host.Start(err)) {
    std::fprintf(stderr, "fake host: %s\n", err.c_str());
    return 1;
  }

  Path direct{"direct", {}, {}};
  Path relayed{"Connection", {}, {}};
  Path socat{"socat", {}, {}};

  // (a) straight to the host.
  if (!direct.client.Connect(host.Port(), err, false)) {
    std::fprintf(stderr, "direct: %s\n", err.c_str());
    return 1;
  }
  direct.client.SendReqJoin("bench", 1, 0);

  // (b) through a Connection, as the join listener would make it.
  auto game = std::make_shared<GameInfo>();
  game->Gamename = "bench";
  game->UID = 1;
  game->RemoteAddr = net::kLoopback;
  game->RemotePort = host.Port();
  auto listener = net::TcpListener::Listen(net::kLoopback, 0, err);
  if (!listener || !relayed.client.Connect(listener->Port(), err, false)) {
    std::fprintf(stderr, "relay: %s\n", err.c_str());
    return 1;
  }
  auto accepted = listener->Accept(err);
  std::shared_ptr<const GameInfo> record = game;
  auto connection = NewConnection([record](std::uint32_t) { return record; }, accepted, "bench", 1, {});
  relayed.client.SendReqJoin("bench", 1, 0);

  // (c) through socat.
  const std::uint16_t socatPort = freePort();
  const std::string listenArg = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,nodelay";
  const std::string connectArg = "TCP:127.0.0.1:" + std::to_string(host.Port()) + ",nodelay";
  const char* socatArgv[] = {"socat", listenArg.c_str(), connectArg.c_str(), nullptr};
  pid_t socatPid = 0;
  if (posix_spawnp(&socatPid, "socat", nullptr, nullptr, const_cast<char**>(socatArgv), environ) != 0) {
    std::fprintf(stderr, "cannot start socat\n");
    return 1;
  }
  bool socatUp = false;
  for (int i = 0; i < 200 && !socatUp; ++i) {
    std::this_thread::sleep_for(10ms);
    socatUp = socat.client.Connect(socatPort, err, false);
  }
  if (!socatUp) {
    std::fprintf(stderr, "socat: %s\n", err.c_str());
    kill(socatPid, SIGTERM);
    return 1;
  }
  socat.client.SendReqJoin("bench", 1, 0);

  Path* paths[] = {&direct, &relayed, &socat};
  std::uint32_t seq = 0;
  bool ok = true;
  for (Path* p : paths) {
    for (int i = 0; i < kWarmup && ok; ++i) ok = roundTrip(*p, seq++, false);
  }
  const int perRound = perPath / kRounds;
  for (int round = 0; round < kRounds && ok; ++round) {
    for (Path* p : paths) {
      for (int i = 0; i < perRound && ok; ++i) ok = roundTrip(*p, seq++, true);
    }
  }

  // A relayed game at rest: the process should sleep.
  const double cpuBefore = cpuMillis();
  std::this_thread::sleep_for(1s);
  const double idleCpu = cpuMillis() - cpuBefore;

  connection->Close();
  socat.client.Close();
  kill(socatPid, SIGTERM);
  waitpid(socatPid, nullptr, 0);
  if (!ok) return 1;

  std::printf("round trips of 20-60 byte game packets, %d per path, loopback\n", perRound * kRounds);
  std::printf("%-12s %12s %12s\n", "path", "median us", "p99 us");
  double med[3], p99[3];
  for (int i = 0; i < 3; ++i) {
    med[i] = percentile(paths[i]->rttMicros, 0.5);
    p99[i] = percentile(paths[i]->rttMicros, 0.99);
    std::printf("%-12s %12.1f %12.1f\n", paths[i]->name, med[i], p99[i]);
  }
  std::printf("ratio to direct, median: Connection %.2f, socat %.2f\n", med[1] / med[0], med[2] / med[0]);
  std::printf("ratio to direct, p99:    Connection %.2f, socat %.2f\n", p99[1] / p99[0], p99[2] / p99[0]);
  std::printf("added over direct, median: Connection %.1f us, socat %.1f us (Connection/socat %.2f)\n",
              med[1] - med[0], med[2] - med[0], (med[1] - med[0]) / (med[2] - med[0]));
  std::printf("added over direct, p99:    Connection %.1f us, socat %.1f us (Connection/socat %.2f)\n",
              p99[1] - p99[0], p99[2] - p99[0], (p99[1] - p99[0]) / (p99[2] - p99[0]));
  std::printf("CPU used by the whole process during 1 s of idle relaying: %.2f ms\n", idleCpu);
  return 0;
}
