// Weather driver: a game relayed by a running client program to a fake game
// host with disconnect protection, through the weather relay, while one
// weather at a time hits the link:
//
//   latency     150 ± 100 ms up, 80 ± 60 ms down
//   tether      30 kB/s and 200 ± 150 ms each way, and one reset on it
//   stall       no byte either way for 6 s, the connection kept
//   stall-long  the same for 20 s, past the relay's read limit
//   blackhole   the link goes half-open: bytes vanish, no FIN, no RST
//   reset       three resets in the middle of a packet, down, up, down
//   refuse      a reset, then the next three reconnects refused
//   gone        the host gone for good: the link reset and every reconnect
//               refused, until the player leaves
//   lid         the client program stopped (SIGSTOP) for 20 s, then continued
//   reader      the game client stops reading for 30 s while the host sends
//               1 MB/s
//   marathon    --cuts N forced disconnects mixing the weathers under a
//               little latency, a line of figures every 100
//
// Both sides send numbered packets all along. Printed for each weather:
// packets each way, lost / duplicated / reordered, reconnects, the time from
// each cut to the first packet relayed after it (both ways), and the
// notices the game client got. Fails when a packet is lost, duplicated or
// reordered while the host keeps the slot, a weather's reconnects or notices
// are not the protocol's, or the program's threads and descriptors grew.
//
//   orvalis-weather --weather NAME[,NAME...] --ui-port N --standin-port N
//                   --client-pid N [--key HEX] [--cuts N] [--long] [--no-usage]
//
// Several weathers follow one another on the same game (not gone or the
// marathon, which end it), each with its figures, then the game's account.
// --long: the host gone for good is watched until the reconnect's count of
// seconds has run out (about 3 minutes), the others repeat longer.
// --no-usage: the program's resources are not read (a Windows program under
// Wine). Runs inside a private network namespace (scripts/weather.sh).

#include <dirent.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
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
#include "weather/relay.h"

namespace {

using namespace orvalis;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
using weather::Direction;

constexpr const char* kGameName = "Weather relay";
constexpr const char* kUser = "weather";
constexpr std::uint32_t kEntryKey = 0x3EA70001;
constexpr std::uint8_t kClientPacketId = peers::lobby::kOutgoingAction;
constexpr std::uint8_t kJoinerPid = 2;
constexpr std::uint8_t kHostPid = 1;
constexpr std::uint8_t kNumEmptyActions = 2;
constexpr auto kSendInterval = 20ms;  // each side: 50 packets a second
constexpr auto kWarmup = 3s;
// The window's web view starts its threads and opens its files a while
// after the program starts, later on a busy machine: the resources are read
// once they have held still this long (at most kSettleLimit).
constexpr auto kStillFor = 3s;
constexpr auto kSettleLimit = 40s;
constexpr auto kSettle = 3s;
constexpr auto kDrainLimit = 30s;

// The client program's own figures, as it promises them.
constexpr auto kRemoteReadLimit = 15s;
constexpr auto kReconnectPause = 2s;
constexpr auto kEmptyActionSilence = 60s;

// Growth allowed between before and after a weather.
// The window's web view opens a few files of its own, late, whatever the
// weather (memory monitor, shared memory), hence the short runs' room.
constexpr long kThreadSlack = 2;
constexpr long kFdSlack = 12;
constexpr long kRssSlackKb = 48 * 1024;
// Over the marathon, measured from a baseline after its first 100 cuts.
constexpr long kMarathonFdSlack = 4;
constexpr double kMarathonRssSlack = 0.20;

constexpr const char* kReadyLine = "Disconnect protection ready";
constexpr const char* kDisconnectedLine = "You have been disconnected from the server.";
constexpr const char* kReconnectedLine = "===== GProxy++ reconnected to the server! =====";

// ------------------------------------------------------------- packets

bool isHostAction(const Bytes& p) { return peers::actionNumberOf(p).has_value(); }
bool isClientNumbered(const Bytes& p) { return peers::numberOf(p, kClientPacketId).has_value(); }
bool isEmptyAction(const Bytes& p) { return std::equal(p.begin(), p.end(), EmptyAction.begin(), EmptyAction.end()); }

// The text of a chat line from the client program, in either form.
std::optional<std::string> chatText(const Bytes& p) {
  if (!isPacket(p, kGameHeader, game::kChatFromHost) || p.size() < 9) return std::nullopt;
  const std::size_t at = p[7] == 0x20 ? 12 : 8;
  if (p.size() <= at) return std::nullopt;
  return std::string(p.begin() + static_cast<std::ptrdiff_t>(at), p.end() - 1);
}

struct Notices {
  int ready = 0, disconnected = 0, reconnected = 0, startLag = 0, stopLag = 0, loneEmpty = 0;
  std::vector<int> secondsShown;  // from each "disconnected" line
};

Notices noticesIn(const std::vector<Bytes>& got) {
  Notices n;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Bytes& p = got[i];
    if (auto text = chatText(p)) {
      if (text->rfind(kReadyLine, 0) == 0) ++n.ready;
      if (text->rfind(kReconnectedLine, 0) == 0) ++n.reconnected;
      if (text->rfind(kDisconnectedLine, 0) == 0) {
        ++n.disconnected;
        const auto comma = text->rfind(", ");
        if (comma != std::string::npos) n.secondsShown.push_back(std::atoi(text->c_str() + comma + 2));
      }
    }
    n.startLag += isPacket(p, kGameHeader, game::kStartLag);
    n.stopLag += isPacket(p, kGameHeader, game::kStopLag);
    // Owed empty actions go out right ahead of a real action, in one run;
    // the timer's go out on their own, during a silence.
    if (isEmptyAction(p)) {
      std::size_t j = i + 1;
      while (j < got.size() && isEmptyAction(got[j])) ++j;
      if (j == got.size() || !isPacket(got[j], kGameHeader, game::kIncomingAction)) ++n.loneEmpty;
    }
  }
  return n;
}

std::string joinInts(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
  return s;
}

double secondsOf(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

// ------------------------------------------------------------- resources


// What the program's open descriptors are, by kind (socket, pipe, a file's
// path), for a report of what grew.
std::map<std::string, int> descriptorKinds(int pid) {
  std::map<std::string, int> kinds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<std::size_t>(n));
      if (const auto colon = t.find(":["); colon != std::string::npos) t.resize(colon);
      ++kinds[t];
    }
    ::closedir(d);
  }
  return kinds;
}

std::string kindsGrown(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::string s;
  for (const auto& [k, n] : after) {
    const auto it = before.find(k);
    const int was = it == before.end() ? 0 : it->second;
    if (n > was) s += " " + k + " +" + std::to_string(n - was);
  }
  return s;
}

// ------------------------------------------------------------- the run

struct Cut {
  Clk::time_point at;
  std::optional<Clk::duration> up, down;  // to the first packet relayed after it
  // Packets that land before this were already on their way at the cut.
  std::optional<Clk::time_point> countFrom;
};

struct Run {
  std::vector<std::string> problems;
  void problem(const std::string& why) {
    std::printf("weather: FAIL: %s\n", why.c_str());
    problems.push_back(why);
  }
};

int failRun(const std::string& why) {
  std::printf("weather: FAIL: %s\n", why.c_str());
  return 1;
}

// p50 and max of the cuts' resume times (the later of the two ways).
std::string resumeFigures(const std::vector<Cut>& cuts, int* unresumed = nullptr) {
  std::vector<double> t;
  int missing = 0;
  for (const Cut& c : cuts) {
    if (c.up && c.down) {
      t.push_back(secondsOf(std::max(*c.up, *c.down)));
    } else {
      ++missing;
    }
  }
  if (unresumed) *unresumed = missing;
  if (t.empty()) return "resume -";
  std::sort(t.begin(), t.end());
  char b[96];
  std::snprintf(b, sizeof b, "resume p50 %.2f s, max %.2f s", t[t.size() / 2], t.back());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::set<std::string> kWeathers = {"latency", "tether", "stall",  "stall-long", "blackhole", "reset",
                                                  "refuse",  "gone",   "lid",    "reader",     "marathon"};
  const auto options = driver::parseOptions(argc, argv,
                                            {.numbers = driver::withClientOptions({{"--cuts", 1000}}),
                                             .words = {{"--weather", std::nullopt}, {"--key", ""}},
                                             .flags = {"--long", "--no-usage"}});
  // Several weathers may follow one another on one game (a comma list),
  // except those that end it.
  std::vector<std::string> names;
  if (options) {
    for (std::size_t at = 0;;) {
      const std::size_t comma = options->word("--weather").find(',', at);
      names.push_back(options->word("--weather").substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  const bool known = !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    return kWeathers.count(n) && (names.size() == 1 || (n != "gone" && n != "marathon"));
  });
  if (!options || !known) {
    std::fprintf(stderr,
                 "usage: orvalis-weather --weather latency|tether|stall|stall-long|blackhole|reset|refuse|gone|lid|reader|marathon[,...]\n"
                 "                       --ui-port N --standin-port N --client-pid N [--key HEX] [--cuts N] [--long] [--no-usage]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::SetSinkForTest([](std::string_view) {});
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& label = options->word("--weather");
  const bool longForm = options->flag("--long");
  const bool usage = !options->flag("--no-usage");
  const int clientPid = options->number("--client-pid");
  std::printf("weather: %s%s\n", label.c_str(), longForm ? " (long form)" : "");

  // The host, and the relay in front of both its ports: the join's and the
  // reconnect's, which the host's GPS_INIT names.
  peers::FakeGameHostOptions hostOptions;
  hostOptions.gps = true;
  hostOptions.numEmptyActions = kNumEmptyActions;
  hostOptions.ackEvery = 3;  // acknowledgements lag, so a reconnect has packets to resend
  peers::FakeGameHost host(hostOptions);
  if (auto started = host.Start(); !started) return failRun("fake game host: " + started.error());
  weather::Relay relay;
  const auto joinRoute = relay.Forward(host.Port());
  const auto reconnectRoute = relay.Forward(host.ReconnectPort());
  if (!joinRoute || !reconnectRoute) return failRun("weather relay: " + (joinRoute ? reconnectRoute.error() : joinRoute.error()));
  host.AnnounceReconnectPort(*reconnectRoute);

  httplib::Client standin("127.0.0.1", options->number("--standin-port"));
  standin.set_read_timeout(10, 0);
  const nlohmann::json world = {
      {"accounts", {{{"username", kUser}, {"password", kUser}, {"session_key", 0x3EA7}}}},
      {"games",
       {{{"name", kGameName},
         {"map", "Maps\\Download\\Weather.w3x"},
         {"host_name", "WeatherHost"},
         {"slots_total", 2},
         {"slots_open", 1},
         {"host_address", "127.0.0.1"},
         {"host_port", *joinRoute},
         {"host_counter", 24},
         {"entry_key", kEntryKey},
         {"list", "website"},
         {"app_game", {{"id", 9024}, {"bot_id", 120}, {"location", "Loopback"}}}}}}};
  if (auto loaded = driver::loadWorld(standin, world); !loaded) return failRun(loaded.error());

  peers::AdvertListener lan;
  if (auto opened = lan.Open(); !opened) return failRun("UDP 6112: " + opened.error());
  // The page's key: given (a Windows program under Wine names it only in
  // the address it opens), or from the address file the program wrote.
  std::string key = options->word("--key");
  if (key.empty()) {
    auto found = driver::pageKey(clientPid);
    if (!found) return failRun(found.error());
    key = *found;
  }
  httplib::Client ui = driver::uiClient(options->number("--ui-port"), key);
  ui.set_read_timeout(30, 0);
  if (auto login = driver::logIn(ui, kUser, kUser); !login) return failRun(login.error());

  // Join through the latest advertisement; an intake may race the join.
  peers::FakeGameClient client;
  std::shared_ptr<peers::HostSession> session;
  for (int attempt = 0; attempt < 3 && !session; ++attempt) {
    std::optional<peers::Advert> advert;
    lan.Received().WaitFor(
        [&](const std::vector<Bytes>& all) {
          for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (auto a = peers::parseAdvert(*it, kGameName); a && a->port != 0) {
              advert = a;
              return true;
            }
          }
          return false;
        },
        60s);
    if (!advert) return failRun("no advertisement of the game within 60 s");
    if (attempt > 0) client.Close();
    if (auto joined = client.Connect(advert->port); !joined) return failRun("join listener: " + joined.error());
    client.SendReqJoin(kUser, advert->uid, advert->entryKey);
    session = host.WaitForJoin(20s);
  }
  if (!session) return failRun("the game host saw no join");
  session->Send(peers::buildSlotInfoJoin(kJoinerPid));
  const auto protectedBy = Clk::now() + 20s;
  while (!session->GpsActive() && Clk::now() < protectedBy) std::this_thread::sleep_for(10ms);
  if (!session->GpsActive()) return failRun("disconnect protection never started");
  session->Send(peers::buildCountdownEnd());

  driver::NumberedTraffic traffic(*session, client, kClientPacketId, kHostPid, kSendInterval);
  std::this_thread::sleep_for(kWarmup);
  const driver::Usage before = usage ? driver::sampleOnceStill(clientPid, kStillFor, kSettleLimit) : driver::Usage{};
  const auto fdsBefore = usage ? descriptorKinds(clientPid) : std::map<std::string, int>{};
  std::optional<driver::Watch> watch;
  if (usage) watch.emplace(clientPid);

  Run run;
  std::vector<Cut> cuts;
  // Waits up to `limit` until both ways relayed a numbered packet after the
  // cut, and notes when.
  auto awaitResume = [&](Cut& c, Clk::duration limit) {
    const auto until = Clk::now() + limit;
    for (;;) {
      const Clk::time_point from = c.countFrom.value_or(c.at);
      if (!c.up) {
        if (auto t = session->Received().FirstAfter(from, isClientNumbered)) c.up = *t - c.at;
      }
      if (!c.down) {
        if (auto t = client.Received().FirstAfter(from, isHostAction)) c.down = *t - c.at;
      }
      if ((c.up && c.down) || Clk::now() >= until) return c.up && c.down;
      std::this_thread::sleep_for(5ms);
    }
  };
  // A reset happens at the next packet after it is armed: the cut is when
  // the relay reports it.
  auto resetCut = [&](Direction d) {
    const auto was = relay.Snapshot().resetsMidPacket;
    relay.ResetMidPacket(d);
    const auto until = Clk::now() + 5s;
    while (relay.Snapshot().resetsMidPacket == was && Clk::now() < until) std::this_thread::sleep_for(1ms);
    Cut c{Clk::now(), {}, {}, {}};
    if (relay.Snapshot().resetsMidPacket == was) run.problem("the relay found no packet to cut");
    return c;
  };
  auto expectReconnects = [&](int n, Clk::duration limit) {
    if (!session->WaitForReconnects(n, std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
      run.problem("expected " + std::to_string(n) + " reconnects, the host saw " + std::to_string(session->Reconnects()));
  };
  const int repeats = longForm ? 20 : 3;
  bool hostKeepsSlot = true;
  std::optional<Notices> goneNotices;

  for (const std::string& name : names) {
    const std::size_t cutsBefore = cuts.size();
    const int reconnectsBefore = session->Reconnects();
    const std::size_t noticesFrom = client.Received().Size();
    if (name == "latency") {
      relay.SetConditions(Direction::kUp, {150ms, 100ms, 0});
      relay.SetConditions(Direction::kDown, {80ms, 60ms, 0});
      std::this_thread::sleep_for(longForm ? 120s : 8s);
      relay.SetConditions(Direction::kUp, {});
      relay.SetConditions(Direction::kDown, {});
    } else if (name == "tether") {
      const weather::Conditions tether{200ms, 150ms, 30 * 1024};
      relay.SetConditions(Direction::kUp, tether);
      relay.SetConditions(Direction::kDown, tether);
      for (int i = 0; i < (longForm ? 10 : 1); ++i) {
        std::this_thread::sleep_for(4s);
        cuts.push_back(resetCut(i % 2 ? Direction::kUp : Direction::kDown));
        expectReconnects(reconnectsBefore + i + 1, 20s);
        awaitResume(cuts.back(), 20s);
      }
      std::this_thread::sleep_for(4s);
      relay.SetConditions(Direction::kUp, {});
      relay.SetConditions(Direction::kDown, {});
    } else if (name == "stall" || name == "stall-long") {
      const auto hold = name == "stall" ? 6s : 20s;
      // A chunk that was already on its way when the stall began may land
      // just after it.
      const auto began = Clk::now();
      relay.Stall(hold);
      cuts.push_back({began, {}, {}, began + 100ms});
      awaitResume(cuts.back(), hold + 20s);
      if (name == "stall-long") expectReconnects(reconnectsBefore + 1, 20s);
      if (cuts.back().down && *cuts.back().down < hold - 50ms) run.problem("bytes moved during the stall");
    } else if (name == "blackhole") {
      for (int i = 0; i < (longForm ? 5 : 1); ++i) {
        cuts.push_back({Clk::now(), {}, {}, {}});
        relay.Blackhole();
        expectReconnects(reconnectsBefore + i + 1, kRemoteReadLimit + 15s);
        awaitResume(cuts.back(), 10s);
        std::this_thread::sleep_for(2s);
      }
    } else if (name == "reset") {
      for (int i = 0; i < repeats; ++i) {
        cuts.push_back(resetCut(i % 2 ? Direction::kUp : Direction::kDown));
        expectReconnects(reconnectsBefore + i + 1, 10s);
        awaitResume(cuts.back(), 10s);
        std::this_thread::sleep_for(2s);
      }
    } else if (name == "refuse") {
      constexpr int kRefused = 3;
      const auto refusedBefore = relay.Snapshot().refused;
      relay.RefuseNext(kRefused);
      cuts.push_back(resetCut(Direction::kDown));
      expectReconnects(reconnectsBefore + 1, kRefused * (kReconnectPause + 3s) + 10s);
      awaitResume(cuts.back(), 10s);
      const auto refused = relay.Snapshot().refused - refusedBefore;
      std::printf("weather: reconnects refused by the relay: %llu\n", static_cast<unsigned long long>(refused));
      if (refused != kRefused) run.problem("the relay refused " + std::to_string(refused) + " reconnects, not 3");
      if (cuts.back().down && *cuts.back().down < kRefused * kReconnectPause)
        run.problem("resumed sooner than three refused attempts allow");
    } else if (name == "gone") {
      hostKeepsSlot = false;
      const auto watchFor = longForm ? (kNumEmptyActions + 1) * kEmptyActionSilence + 10s : 9s;
      const auto lastAction = Clk::now();
      relay.GoneForGood();
      cuts.push_back({Clk::now(), {}, {}, {}});
      std::this_thread::sleep_for(watchFor);
      const auto attempts = relay.Snapshot().refused;
      // The player gives up: the game client leaves, and only that ends the
      // reconnects.
        goneNotices = noticesIn(client.Received().All());
      traffic.Stop();
      client.Close();
      std::this_thread::sleep_for(kReconnectPause + 3s);
      const auto after = relay.Snapshot().refused;
      std::printf("weather: host gone for %.0f s: %llu reconnect attempts refused; %llu more after the player left\n",
                  secondsOf(Clk::now() - lastAction) - secondsOf(kReconnectPause + 3s),
                  static_cast<unsigned long long>(attempts), static_cast<unsigned long long>(after - attempts));
      std::printf("weather: seconds shown to the player: %s\n", joinInts(goneNotices->secondsShown).c_str());
      const auto& shown = goneNotices->secondsShown;
      const int wantAttempts = static_cast<int>(watchFor / (kReconnectPause + 1s));
      if (static_cast<int>(shown.size()) < wantAttempts)
        run.problem("only " + std::to_string(shown.size()) + " reconnect notices in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(watchFor).count()) + " s");
      if (!std::is_sorted(shown.rbegin(), shown.rend())) run.problem("the seconds shown went up");
      const int full = static_cast<int>(((kNumEmptyActions + 1) * kEmptyActionSilence) / 1s);
      if (!shown.empty() && (shown.front() > full || shown.front() < full - 5))
        run.problem("the first notice showed " + std::to_string(shown.front()) + " s, not about " + std::to_string(full));
      if (longForm) {
        if (shown.empty() || shown.back() != 0) run.problem("the count of seconds never reached 0");
        if (std::count(shown.begin(), shown.end(), 0) < 2) run.problem("attempts did not go on at 0 seconds");
        if (goneNotices->loneEmpty != kNumEmptyActions)
          run.problem("the silence brought " + std::to_string(goneNotices->loneEmpty) + " empty actions, not " +
                      std::to_string(kNumEmptyActions));
      }
      if (after - attempts > 1) run.problem("reconnect attempts went on after the player left");
      if (session->Reconnects() != 0) run.problem("a host gone for good was reconnected");
    } else if (name == "lid") {
      const auto lid = 20s;
      cuts.push_back({Clk::now(), {}, {}, {}});
      if (::kill(clientPid, SIGSTOP) != 0) return failRun("cannot stop the client program");
      std::this_thread::sleep_for(lid);
      ::kill(clientPid, SIGCONT);
      awaitResume(cuts.back(), 30s);
      std::this_thread::sleep_for(3s);
    } else if (name == "reader") {
      // The host sends far more than a game would, 1 MB/s besides the
      // numbered actions, so every buffer on the way fills while nobody reads
      // and the program must hold the host back instead of holding the bytes.
      std::atomic<bool> bulk{true};
      std::atomic<std::uint64_t> bulkBytes{0};
      // How long the host's longest send waited: the program passing the
      // game client's stop back to the host, instead of holding the bytes.
      std::atomic<long long> longestSendMs{0};
      std::thread filler([&] {
        Bytes big(4000, 0xAB);
        big[0] = kGameHeader;
        big[1] = 0x3F;
        big[2] = static_cast<std::uint8_t>(big.size() & 0xFF);
        big[3] = static_cast<std::uint8_t>(big.size() >> 8);
        while (bulk) {
          const auto sending = Clk::now();
          session->Send(big);
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clk::now() - sending).count();
          longestSendMs = std::max<long long>(longestSendMs, took);
          bulkBytes += big.size();
          std::this_thread::sleep_for(4ms);
        }
      });
      std::this_thread::sleep_for(1s);
      cuts.push_back({Clk::now(), {}, {}, {}});
      client.PauseReading(true);
      std::this_thread::sleep_for(30s);
      client.PauseReading(false);
      awaitResume(cuts.back(), 30s);
      std::this_thread::sleep_for(2s);
      bulk = false;
      filler.join();
      std::printf("weather: the host sent %.1f MB of filler besides the actions; its longest send waited %.1f s\n",
                  static_cast<double>(bulkBytes) / 1e6, static_cast<double>(longestSendMs) / 1000);
      if (client.Ended()) run.problem("the game client was cut off while it did not read");
    } else if (name == "marathon") {
      // Forced disconnects, one after another, under a little latency: most
      // are resets (either way, mid-packet) and closes, some meet refused
      // reconnects, a few are stalls past the read limit and black holes.
      relay.SetConditions(Direction::kUp, {20ms, 10ms, 0});
      relay.SetConditions(Direction::kDown, {20ms, 10ms, 0});
      const int total = options->number("--cuts");
      std::mt19937 rng(std::random_device{}());
      std::uniform_int_distribution<int> roll(0, 999), pauseMs(300, 900), refusals(1, 3);
      std::map<std::string, int> mix;
      std::optional<driver::Usage> baseline;
      const auto start = Clk::now();
      for (int n = 1; n <= total && run.problems.size() < 5; ++n) {
        const int r = roll(rng);
        std::string kind;
        if (r < 380) {
          kind = "reset-down";
          cuts.push_back(resetCut(Direction::kDown));
        } else if (r < 760) {
          kind = "reset-up";
          cuts.push_back(resetCut(Direction::kUp));
        } else if (r < 860) {
          kind = "close";
          cuts.push_back({Clk::now(), {}, {}, {}});
          relay.CloseAll();
        } else if (r < 980) {
          kind = "refused";
          relay.RefuseNext(refusals(rng));
          cuts.push_back(resetCut(Direction::kDown));
        } else if (r < 990) {
          kind = "blackhole";
          cuts.push_back({Clk::now(), {}, {}, {}});
          relay.Blackhole();
        } else {
          kind = "stall-long";
          cuts.push_back({Clk::now(), {}, {}, {}});
          relay.Stall(kRemoteReadLimit + 2s);
        }
        ++mix[kind];
        expectReconnects(reconnectsBefore + n, kRemoteReadLimit + 20s);
        if (!awaitResume(cuts.back(), 20s)) run.problem("cut " + std::to_string(n) + " (" + kind + ") did not resume");
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
        if (n % 100 == 0) {
          const driver::Usage u = usage ? driver::sample(clientPid) : driver::Usage{};
          if (n == 100) baseline = u;
          std::vector<std::optional<std::uint32_t>> atHost, atClient;
          for (const Bytes& p : session->Received().All()) atHost.push_back(peers::numberOf(p, kClientPacketId));
          for (const Bytes& p : client.Received().All())
            if (isHostAction(p)) atClient.push_back(peers::actionNumberOf(p));
          // What has arrived so far: a number missing below the highest one
          // that came is lost (or would come out of order).
          auto soFar = [](const std::vector<std::optional<std::uint32_t>>& got) {
            std::uint32_t top = 0;
            for (const auto& x : got)
              if (x) top = std::max(top, *x + 1);
            return driver::checkSequence(got, top);
          };
          const auto up = soFar(atHost), down = soFar(atClient);
          std::printf("weather: marathon %4d cuts in %4.0f s: %d reconnects; up %zu relayed, lost %zu, dup %zu, "
                      "reordered %zu; down %zu relayed, lost %zu, dup %zu, reordered %zu; %s; RSS %ld kB, threads %ld, fds %ld\n",
                      n, secondsOf(Clk::now() - start), session->Reconnects(), atHost.size(), up.lost, up.duplicated,
                      up.outOfOrder, atClient.size(), down.lost, down.duplicated, down.outOfOrder,
                      resumeFigures(cuts).c_str(), u.rssKb, u.threads, u.fds);
          if (!up.ok() || !down.ok()) run.problem("packets lost, duplicated or reordered by cut " + std::to_string(n));
        }
      }
      std::string m;
      for (const auto& [k, v] : mix) m += " " + k + " " + std::to_string(v);
      std::printf("weather: marathon mix:%s\n", m.c_str());
      relay.SetConditions(Direction::kUp, {});
      relay.SetConditions(Direction::kDown, {});
      if (usage && baseline) {
        const driver::Usage end = driver::sample(clientPid);
        std::printf("weather: marathon resources: after 100 cuts RSS %ld kB, threads %ld, fds %ld; at the end RSS %ld kB, threads %ld, fds %ld\n",
                    baseline->rssKb, baseline->threads, baseline->fds, end.rssKb, end.threads, end.fds);
        if (end.threads > baseline->threads + kThreadSlack) run.problem("threads grew over the marathon");
        if (end.fds > baseline->fds + kMarathonFdSlack) run.problem("open fds grew over the marathon");
        if (static_cast<double>(end.rssKb) > static_cast<double>(baseline->rssKb) * (1 + kMarathonRssSlack))
          run.problem("RSS grew over the marathon");
      }
    }
    // This weather's own figures (owed empty actions and the action behind
    // them arrive together: let a pair in flight land).
    {
      std::this_thread::sleep_for(100ms);
      const std::vector<Bytes> got = client.Received().All();
      const Notices n = goneNotices ? *goneNotices
                                    : noticesIn({got.begin() + static_cast<std::ptrdiff_t>(std::min(noticesFrom, got.size())), got.end()});
      const std::vector<Cut> mine(cuts.begin() + static_cast<std::ptrdiff_t>(cutsBefore), cuts.end());
      const int reconnects = session->Reconnects() - reconnectsBefore;
      const auto& shown = n.secondsShown;
      std::printf("weather: %s: %zu cuts, %d reconnects, %s; notices: %d disconnected (seconds %s), %d reconnected, "
                  "%d START_LAG, %d STOP_LAG, %d empty actions on their own\n",
                  name.c_str(), mine.size(), reconnects, resumeFigures(mine).c_str(), n.disconnected,
                  shown.size() > 12 ? (joinInts({shown.begin(), shown.begin() + 6}) + " ... " + joinInts({shown.end() - 3, shown.end()})).c_str()
                                    : joinInts(shown).c_str(),
                  n.reconnected, n.startLag, n.stopLag, n.loneEmpty);
      if ((name == "latency" || name == "stall" || name == "reader") && reconnects != 0)
        run.problem("a weather that keeps the connection caused a reconnect");
    }
  }

  // The account: everything sent arrived once and in order, both ways.
  std::this_thread::sleep_for(kSettle);
  traffic.Stop();
  const std::uint32_t clientSent = traffic.SentByClient(), hostSent = traffic.SentByHost();
  if (hostKeepsSlot) {
    const auto drainBy = Clk::now() + kDrainLimit;
    auto actions = [&] {
      std::size_t n = 0;
      for (const Bytes& p : client.Received().All()) n += isHostAction(p);
      return n;
    };
    while (Clk::now() < drainBy && (session->Received().Size() < clientSent || actions() < hostSent))
      std::this_thread::sleep_for(100ms);
  }
  std::vector<std::optional<std::uint32_t>> atHost, atClient;
  for (const Bytes& p : session->Received().All())
    if (isPacket(p, kGameHeader, kClientPacketId)) atHost.push_back(peers::numberOf(p, kClientPacketId));
  std::size_t badChecksums = 0;
  for (const Bytes& p : client.Received().All()) {
    if (isPacket(p, kGameHeader, game::kIncomingAction) && !isEmptyAction(p)) {
      badChecksums += !peers::actionChecksumValid(p);
      atClient.push_back(peers::actionNumberOf(p));
    }
  }
  const driver::SeqCheck up = driver::checkSequence(atHost, clientSent);
  const driver::SeqCheck down = driver::checkSequence(atClient, hostSent);
  const Notices notices = goneNotices ? *goneNotices : noticesIn(client.Received().All());
  int unresumed = 0;
  const std::string resume = resumeFigures(cuts, &unresumed);
  const auto figures = relay.Snapshot();

  std::printf("weather: %s: up %u sent, %zu relayed, lost %zu, duplicated %zu, reordered %zu; "
              "down %u sent, %zu relayed, lost %zu, duplicated %zu, reordered %zu\n",
              label.c_str(), clientSent, atHost.size(), up.lost, up.duplicated, up.outOfOrder, hostSent, atClient.size(),
              down.lost, down.duplicated, down.outOfOrder);
  std::printf("weather: %s: %zu cuts, %d reconnects, %s; relay: %llu connections, %llu refused, %llu resets mid-packet, "
              "%llu half-open, %llu/%llu bytes up/down\n",
              label.c_str(), cuts.size(), session->Reconnects(), resume.c_str(),
              static_cast<unsigned long long>(figures.accepted), static_cast<unsigned long long>(figures.refused),
              static_cast<unsigned long long>(figures.resetsMidPacket), static_cast<unsigned long long>(figures.blackholed),
              static_cast<unsigned long long>(figures.bytes[0]), static_cast<unsigned long long>(figures.bytes[1]));
  std::printf("weather: %s: notices in all: %d ready, %d disconnected, %d reconnected, %d START_LAG, %d STOP_LAG\n",
              label.c_str(), notices.ready, notices.disconnected, notices.reconnected, notices.startLag, notices.stopLag);

  if (::kill(clientPid, 0) != 0) run.problem("the client program ended");
  if (hostKeepsSlot) {
    if (!up.ok() || !down.ok()) run.problem("the relayed game lost, duplicated or reordered packets");
    if (badChecksums > 0) run.problem("action packets reached the game client with a wrong checksum");
    if (unresumed > 0) run.problem(std::to_string(unresumed) + " cuts never resumed both ways");
    // Every reconnect is announced, and every attempt before it.
    if (notices.reconnected != session->Reconnects())
      run.problem(std::to_string(notices.reconnected) + " reconnected notices for " +
                  std::to_string(session->Reconnects()) + " reconnects");
    if (notices.disconnected < session->Reconnects()) run.problem("fewer disconnected notices than reconnects");
  }
  if (notices.ready != 1) run.problem("expected one ready notice, got " + std::to_string(notices.ready));
  if (usage) {
    const driver::Usage peak = watch->Peak();
    watch.reset();
    const driver::Usage after = driver::sample(clientPid);
    std::printf("weather: client before RSS %ld kB, threads %ld, fds %ld; peak RSS %ld kB, threads %ld, fds %ld; "
                "after RSS %ld kB, threads %ld, fds %ld\n",
                before.rssKb, before.threads, before.fds, peak.rssKb, peak.threads, peak.fds, after.rssKb, after.threads,
                after.fds);
    if (after.threads > before.threads + kThreadSlack) run.problem("threads grew");
    if (after.fds > before.fds + kFdSlack) run.problem("open fds grew:" + kindsGrown(fdsBefore, descriptorKinds(clientPid)));
    if (peak.rssKb > before.rssKb + kRssSlackKb) run.problem("RSS peaked " + std::to_string(peak.rssKb - before.rssKb) + " kB above its start");
  }
  if (run.problems.empty()) std::printf("weather: %s: PASS\n", label.c_str());
  client.Close();
  lan.Close();
  return run.problems.empty() ? 0 : 1;
}
