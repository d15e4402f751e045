// Cost of parsing service game records into advertisements (addGame), per
// record, against a floor measured in the same run: copying the same bytes
// once. Creates a Host, so it runs in a private network namespace:
//   scripts/netns.sh build/bench/bench_intake

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/records.h"
#include "host/host.h"
#include "platform/net.h"

namespace {

using namespace orvalis;

// CPU time of this thread: the machine is shared, and time spent waiting
// for a core is not the parser's cost.
double cpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

constexpr int kRecords = 10000;
constexpr int kRounds = 7;

bool onlyLoopback() {
  const auto ifs = net::ListInterfaces();
  if (!ifs) return false;
  return std::all_of(ifs->begin(), ifs->end(), [](const auto& i) { return i.name == "lo"; });
}

// Records shaped like a busy service's lists: varied names, map paths with
// folders, host names, slot counts and addresses.
std::vector<Bytes> makeRecords() {
  const char* maps[] = {"Maps\\Download\\Legion TD Mega 3.41.w3x", "Maps\\(12)IceCrown.w3m",
                        "Maps\\Download\\DotA v6.83d.w3x", "Maps\\Scenario\\Island Defense 4.2.w3x",
                        "Maps\\FrozenThrone\\(4)TwistedMeadows.w3x"};
  std::vector<Bytes> records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    testing::RecordSpec rec;
    rec.name = "Public game #" + std::to_string(i) + " [EU] all welcome";
    rec.decodedStat = testing::statStringFor(maps[i % 5], "hostbot" + std::to_string(i % 40));
    rec.addr = {198, 51, 100, static_cast<std::uint8_t>(i % 250 + 1)};
    rec.port = static_cast<std::uint16_t>(6112 + i % 20);
    rec.hostCounter = static_cast<std::uint32_t>(0x01000000 + i);
    rec.slotsTotal = 2 + i % 11;
    rec.slotsOpen = i % 3;
    rec.uptime = static_cast<std::uint32_t>(i * 7);
    records.push_back(testing::buildServiceRecord(rec));
  }
  return records;
}

template <class F>
double bestNsPerRecord(F&& once) {
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const double start = cpuNs();
    once();
    const double ns = cpuNs() - start;
    best = std::min(best, ns / kRecords);
  }
  return best;
}

}  // namespace

int main() {
  if (!onlyLoopback()) {
    std::fprintf(stderr, "run inside a private network namespace: scripts/netns.sh %s\n",
                 "build/bench/bench_intake");
    return 1;
  }
  auto made = NewHost(28, "bench", 1, HostOptions{});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  const std::shared_ptr<Host> host = *made;
  const std::vector<Bytes> records = makeRecords();
  std::size_t totalBytes = 0;
  for (const auto& r : records) totalBytes += r.size();

  std::size_t sink = 0;
  const double floorNs = bestNsPerRecord([&] {
    for (const auto& r : records) {
      Bytes copy(r.begin(), r.end());
      sink += copy[copy.size() / 2];
    }
  });
  std::size_t games = 0;
  const double parseNs = bestNsPerRecord([&] {
    games = 0;
    for (const auto& r : records) games += host->addGame(r) != nullptr;
  });
  host->Close();

  std::printf("records: %d (%.0f bytes average), games: %zu\n", kRecords,
              static_cast<double>(totalBytes) / kRecords, games);
  std::printf("floor (copy once): %.1f ns/record\n", floorNs);
  std::printf("addGame:           %.1f ns/record\n", parseNs);
  std::printf("ratio addGame/floor: %.1f\n", parseNs / floorNs);
  // No goal: taking in the lists (about 20 ms per 5-second cycle) is to stay
  // as it is; the figure is watched, not judged.
  std::printf("figure: intake, addGame CPU per 10,000 records (ms) | %.1f | none, stays as it is | INFO\n",
              parseNs * 10000 / 1e6);
  return sink == 0xFFFFFFFF ? 2 : 0;
}
