// Fault driver: puts one fault at a time on a running client program while
// it relays a game, and checks that the program rides it out.
//
// The program is logged in to the stand-in service, which lists the relayed
// game (and the games the faults need); the game client side joins through
// the LAN advertisement and both sides send numbered packets all along.
// Then one fault:
//
//   stall, drip, huge, reset   the stand-in answers the lists and the game
//                              list that way, then normally again
//   host-stops-reading         a second joined game whose host never reads
//   slotinfojoin-flood         a third joined game whose host sends 10,000
//                              SLOTINFOJOINs in one burst
//   join-flood                 1,000 connections to the join listener that
//                              send nothing, and a join made amid them
//   relay-flood                600 real joins of the player's own while the
//                              program may open 1,024 descriptors: at most 8
//                              games relayed, the rest refused, the page
//                              answering (its status saying so), and the
//                              game client in once one of them ends
//
// Checked for every fault: the program keeps running; its threads, RSS and
// descriptors stay bounded (peak) and come back (after); the relayed game
// loses, duplicates and reorders nothing either way; the page's /games
// keeps answering; and after a service fault ends, the game is advertised
// and listed again within one poll cycle plus the request time limit.
//
//   orvalis-faults --fault NAME --ui-port N --standin-port N --client-pid N
//
// Runs inside a private network namespace (scripts/faults.sh sets it up).

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

constexpr const char* kRelayGame = "Relayed alongside";
constexpr const char* kStuckGame = "Host stops reading";
constexpr const char* kFloodGame = "Slot flood";
constexpr const char* kUser = "faults";
constexpr std::uint32_t kEntryKey = 0xFA017001;
constexpr std::uint8_t kClientPacketId = 0x26;
constexpr auto kSendInterval = 20ms;  // each side of the relayed game: 50 packets a second
constexpr auto kSettle = 8s;          // past the start-up threads and first polls
// The window's web view starts threads and opens files late on a busy
// machine: the figures before are read once they have held still this long.
constexpr auto kStillFor = 3s;
constexpr auto kSettleLimit = 40s;
// How long a fault's own connections may take to let go of their threads
// and descriptors once their peers hung up.
constexpr auto kLetGoLimit = 10s;

// The client's own figures, as the program promises them.
constexpr auto kPollCycle = 5s;
constexpr auto kRequestLimit = 30s;
constexpr auto kQuickRequestLimit = 5s;
constexpr auto kWriteStall = 30s;
constexpr int kWaitingJoinsCap = 64;
// Handshakes turned away whose tasks have not ended yet, at most.
constexpr int kEndingJoinsCap = 64;
// Room for fetch time, the advertise cycle and this driver's own polling.
constexpr auto kComebackSlack = 5s;

// Bounds for the program while a fault is on, and after it.
constexpr long kThreadSlack = 12;
constexpr long kFdSlack = 12;
constexpr long kPeakRssSlackKb = 96 * 1024;   // a capped reply or two in flight
constexpr long kAfterRssSlackKb = 48 * 1024;  // what the allocator may keep of them

constexpr std::size_t kFloodSlotInfoJoins = 10000;
constexpr int kFloodConnections = 1000;
// The relay flood: the joins, the descriptors a desktop session gives a
// program, and the games the program relays at once (the relayed game one
// of them).
constexpr int kFloodJoins = 600;
constexpr rlim_t kDesktopFdLimit = 1024;
constexpr int kMaxRelays = 8;

int failRun(const std::string& why) {
  std::printf("faults: FAIL: %s\n", why.c_str());
  return 1;
}

// ------------------------------------------------- the program's resources

void printUsage(const char* when, const driver::Usage& u) {
  std::printf("faults: client %-8s RSS %7ld kB, threads %4ld, open fds %4ld\n", when, u.rssKb, u.threads, u.fds);
}


// ------------------------------------------------------------- advertisements

// The newest advertisement of the game, waiting for one after `after`
// advertisements were recorded.
std::optional<peers::Advert> waitAdvert(peers::AdvertListener& l, const std::string& name, std::size_t after,
                                 std::chrono::milliseconds limit) {
  std::optional<peers::Advert> found;
  l.Received().WaitFor(
      [&](const std::vector<Bytes>& all) {
        for (std::size_t i = all.size(); i > after; --i) {
          if (auto a = peers::parseAdvert(all[i - 1], name); a && a->port != 0) {
            found = a;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// ------------------------------------------------------------- the relay

bool isClientNoise(const Bytes& p) {
  return std::equal(p.begin(), p.end(), EmptyAction.begin(), EmptyAction.end()) ||
         isPacket(p, kGameHeader, game::kChatFromHost) || isPacket(p, kGameHeader, game::kSlotInfoJoin);
}

// ------------------------------------------------------------- the page

// Asks /games every second, as the page does, and notes when the relayed
// game was last listed and how long the answers took.
class PagePoller {
 public:
  PagePoller(int uiPort, std::string key) : uiPort_(uiPort), key_(std::move(key)), thread_([this] { run(); }) {}
  ~PagePoller() {
    stop_ = true;
    thread_.join();
  }
  struct Figures {
    int polls = 0, failed = 0;
    std::chrono::milliseconds slowest{0};
  };
  Figures TakeFigures() {
    std::lock_guard lock(mu_);
    Figures f = figures_;
    figures_ = {};
    return f;
  }
  // When a poll that started after `since` listed the game, if one did.
  std::optional<Clk::time_point> ListedSince(Clk::time_point since) {
    std::lock_guard lock(mu_);
    for (const auto& t : listedAt_)
      if (t >= since) return t;
    return std::nullopt;
  }

 private:
  void run() {
    httplib::Client page = driver::uiClient(uiPort_, key_);
    page.set_read_timeout(30, 0);
    while (!stop_) {
      const auto started = Clk::now();
      auto r = page.Post("/games", "", "application/x-www-form-urlencoded");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clk::now() - started);
      const bool listed = r && r->status == 200 && driver::listsGame(r->body, kRelayGame);
      {
        std::lock_guard lock(mu_);
        ++figures_.polls;
        if (!r || r->status != 200) ++figures_.failed;
        figures_.slowest = std::max(figures_.slowest, took);
        if (listed) listedAt_.push_back(started);
      }
      std::this_thread::sleep_until(started + 1s);
    }
  }
  const int uiPort_;
  const std::string key_;
  std::mutex mu_;
  Figures figures_;
  std::vector<Clk::time_point> listedAt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------------------- a host that never reads

// Accepts one connection, never reads from it, and sends a game packet
// every second so the relay's read deadline never ends it: only the
// client's write limit can.
class StuckHost {
 public:
  Status Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive window fills after a few packets.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return fail("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      for (std::uint32_t n = 0; !stop_; ++n) {
        const Bytes p = peers::buildNumbered(0x30, n);
        if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) <= 0) break;
        std::this_thread::sleep_for(1s);
      }
    });
    return {};
  }
  ~StuckHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------------------- the run

nlohmann::json gameEntry(const char* name, std::uint16_t port, int id) {
  return {{"name", name},
          {"map", "Maps\\Download\\Faults.w3x"},
          {"host_name", "FaultHost"},
          {"slots_total", 4},
          {"slots_open", 2},
          {"host_address", "127.0.0.1"},
          {"host_port", port},
          {"host_counter", id},
          {"entry_key", kEntryKey},
          {"list", "website"},
          {"app_game", {{"id", 9100 + id}, {"bot_id", 120}, {"location", "Loopback"}}}};
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  static const std::set<std::string> kFaults = {"stall", "drip", "huge", "reset", "host-stops-reading",
                                                "slotinfojoin-flood", "join-flood", "relay-flood"};
  const auto options = driver::parseOptions(
      argc, argv, {.numbers = driver::withClientOptions({}), .words = {{"--fault", std::nullopt}}});
  if (!options || !kFaults.count(options->word("--fault"))) {
    std::fprintf(stderr,
                 "usage: orvalis-faults --fault stall|drip|huge|reset|host-stops-reading|slotinfojoin-flood|\n"
                 "                              join-flood|relay-flood\n"
                 "                      --ui-port N --standin-port N --client-pid N\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::SetSinkForTest([](std::string_view) {});
  ::signal(SIGPIPE, SIG_IGN);
  // The join flood holds a thousand sockets here.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  const std::string& fault = options->word("--fault");
  const int clientPid = options->number("--client-pid");
  std::printf("faults: %s\n", fault.c_str());

  peers::FakeGameHostOptions relayOptions;
  relayOptions.gps = true;
  relayOptions.numEmptyActions = 2;
  peers::FakeGameHost relayHost(relayOptions);
  if (auto started = relayHost.Start(); !started) return failRun("fake game host: " + started.error());
  peers::FakeGameHost floodHost;
  if (auto started = floodHost.Start(); !started) return failRun("fake game host: " + started.error());
  StuckHost stuckHost;
  if (auto started = stuckHost.Start(); !started) return failRun("stuck game host: " + started.error());

  httplib::Client standin("127.0.0.1", options->number("--standin-port"));
  standin.set_read_timeout(10, 0);
  const nlohmann::json world = {
      {"accounts", {{{"username", kUser}, {"password", kUser}, {"session_key", 0xFA01}}}},
      {"games",
       {gameEntry(kRelayGame, relayHost.Port(), 1), gameEntry(kStuckGame, stuckHost.Port(), 2),
        gameEntry(kFloodGame, floodHost.Port(), 3)}}};
  if (auto loaded = driver::loadWorld(standin, world); !loaded) return failRun(loaded.error());
  auto setFault = [&](const std::string& path, const std::string& mode) {
    auto r = standin.Post("/standin/fault", nlohmann::json{{"path", path}, {"mode", mode}}.dump(),
                          "application/json");
    return r && r->status == 200;
  };

  peers::AdvertListener lan;
  if (auto opened = lan.Open(); !opened) return failRun("UDP 6112: " + opened.error());

  const auto key = driver::pageKey(clientPid);
  if (!key) return failRun(key.error());
  httplib::Client ui = driver::uiClient(options->number("--ui-port"), *key);
  ui.set_read_timeout(30, 0);
  if (auto login = driver::logIn(ui, kUser, kUser); !login) return failRun(login.error());

  // Join the relayed game; an intake may race the join, so try again.
  peers::FakeGameClient client;
  std::shared_ptr<peers::HostSession> session;
  std::uint16_t joinPort = 0;
  for (int attempt = 0; attempt < 3 && !session; ++attempt) {
    const auto a = waitAdvert(lan, kRelayGame, 0, 30s);
    if (!a) return failRun("no advertisement of the relayed game within 30 s");
    joinPort = a->port;
    if (attempt > 0) client.Close();
    if (auto joined = client.Connect(a->port); !joined) return failRun("join listener: " + joined.error());
    client.SendReqJoin(kUser, a->uid, a->entryKey);
    session = relayHost.WaitForJoin(10s);
  }
  if (!session) return failRun("the game host saw no join");
  session->Send(peers::buildSlotInfoJoin(2));
  const auto protectedBy = Clk::now() + 10s;
  while (!session->GpsActive() && Clk::now() < protectedBy) std::this_thread::sleep_for(10ms);
  if (!session->GpsActive()) return failRun("disconnect protection never started");

  driver::NumberedTraffic traffic(*session, client, kClientPacketId, /*hostPid=*/1, kSendInterval);
  PagePoller page(options->number("--ui-port"), *key);

  std::this_thread::sleep_for(kSettle);
  const driver::Usage before = driver::sampleOnceStill(clientPid, kStillFor, kSettleLimit);
  driver::Watch watch(clientPid);
  watch.Reset();
  (void)page.TakeFigures();

  std::vector<std::string> problems;
  auto problem = [&](const std::string& why) { problems.push_back(why); };
  const auto faultStart = Clk::now();

  if (fault == "stall" || fault == "drip" || fault == "huge" || fault == "reset") {
    // Long enough for each list request to run into its limit at least once
    // and for the poller to begin its next cycle.
    const auto hold = fault == "stall" ? 30s : fault == "drip" ? 40s : 12s;
    const std::vector<std::string> paths = fault == "drip"
                                               ? std::vector<std::string>{"/velbrook/list.php", "/allgames"}
                                               : std::vector<std::string>{"/velbrook/list.php", "/games", "/allgames"};
    for (const auto& p : paths)
      if (!setFault(p, fault)) return failRun("the stand-in refused the fault " + fault);
    std::this_thread::sleep_for(hold);
    if (!alive(clientPid)) return failRun("the client program ended during the fault");
    const auto during = page.TakeFigures();
    const std::size_t advertsBefore = lan.Received().Size();
    const auto cleared = Clk::now();
    if (!setFault("", "none")) return failRun("the stand-in did not clear the faults");

    // Back within one cycle plus the time limit of the request in flight.
    const auto limit = kPollCycle + kRequestLimit + kComebackSlack;
    const auto advert = waitAdvert(lan, kRelayGame, advertsBefore, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    const auto advertBack = Clk::now() - cleared;
    std::optional<Clk::time_point> listed;
    while (!(listed = page.ListedSince(cleared)) && Clk::now() - cleared < limit) std::this_thread::sleep_for(100ms);
    const auto listedBack = listed ? *listed - cleared : Clk::now() - cleared;
    std::printf("faults: %s on %zu paths for %llds: /games answered %d polls, %d failed, slowest %lld ms\n",
                fault.c_str(), paths.size(), static_cast<long long>(hold.count()), during.polls, during.failed,
                static_cast<long long>(during.slowest.count()));
    std::printf("faults: after the fault ended: advertised again after %.1f s, listed on /games after %.1f s (limit %lld s)\n",
                std::chrono::duration<double>(advertBack).count(), std::chrono::duration<double>(listedBack).count(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    if (!advert) problem("the game was not advertised again within one cycle plus the time limit");
    if (!listed) problem("the game was not listed on /games again within one cycle plus the time limit");
    // The page's request runs out after its own limit; slower means stuck.
    if (during.slowest > kQuickRequestLimit + 2s)
      problem("a /games answer took " + std::to_string(during.slowest.count()) + " ms");
    // One poll at a time here; the page sends one a second, so the slowest
    // answer bounds how many of its requests are in flight at once.
    const int wantPolls = static_cast<int>(hold / (kQuickRequestLimit + 1s)) - 1;
    if (during.polls < wantPolls)
      problem("/games answered only " + std::to_string(during.polls) + " polls during the fault");
  } else if (fault == "host-stops-reading") {
    const auto a = waitAdvert(lan, kStuckGame, 0, 15s);
    if (!a) return failRun("no advertisement of the stuck game");
    peers::FakeGameClient stuckClient;
    if (auto joined = stuckClient.Connect(a->port); !joined) return failRun("join listener: " + joined.error());
    stuckClient.SendReqJoin(kUser, a->uid, a->entryKey);
    // The player's side keeps sending; the relay's writes to the host stop.
    std::atomic<bool> pumping{true};
    std::atomic<std::uint64_t> pumped{0};
    std::thread pump([&] {
      Bytes big(1400, 0);
      big[0] = kGameHeader;
      big[1] = 0x28;
      big[2] = static_cast<std::uint8_t>(big.size() & 0xFF);
      big[3] = static_cast<std::uint8_t>(big.size() >> 8);
      while (pumping && !stuckClient.Ended()) {
        stuckClient.Send(big);
        pumped += big.size();
      }
    });
    // A write that is let through a little now and then (the host's kernel
    // squeezing its queue) starts its wait afresh: two waits at most.
    const bool ended =
        stuckClient.WaitEnded(std::chrono::duration_cast<std::chrono::milliseconds>(2 * kWriteStall + 15s));
    const auto took = Clk::now() - faultStart;
    pumping = false;
    stuckClient.Close();
    pump.join();
    std::printf("faults: host stops reading: %.1f MB sent by the player before the cut; the relay ended it after %.1f s (write limit %lld s)\n",
                static_cast<double>(pumped.load()) / 1e6, std::chrono::duration<double>(took).count(),
                static_cast<long long>(kWriteStall.count()));
    if (!ended) problem("the relay to a host that stopped reading was never cut");
  } else if (fault == "slotinfojoin-flood") {
    const auto a = waitAdvert(lan, kFloodGame, 0, 15s);
    if (!a) return failRun("no advertisement of the flood game");
    (void)standin.Delete("/standin/spoofchecks");
    peers::FakeGameClient floodClient;
    if (auto joined = floodClient.Connect(a->port); !joined) return failRun("join listener: " + joined.error());
    // Entry key 0: the join uses the game's own host counter, so every
    // SLOTINFOJOIN asks for a spoofcheck.
    floodClient.SendReqJoin(kUser, a->uid, 0);
    auto floodSession = floodHost.WaitForJoin(10s);
    if (!floodSession) return failRun("the flood game's host saw no join");
    Bytes burst;
    for (std::size_t i = 0; i < kFloodSlotInfoJoins; ++i) {
      const Bytes p = peers::buildSlotInfoJoin(3);
      burst.insert(burst.end(), p.begin(), p.end());
    }
    floodSession->SendRaw(burst);
    const bool relayed = floodClient.Received().WaitForSize(kFloodSlotInfoJoins, 60s);
    std::this_thread::sleep_for(5s);  // the spoofcheck's delay and post
    auto sc = standin.Get("/standin/spoofchecks");
    std::size_t posts = 0;
    if (sc && sc->status == 200) {
      for (const auto& p : nlohmann::json::parse(sc->body, nullptr, false))
        posts += p.value("gamename", "") == kFloodGame;
    }
    std::printf("faults: %zu SLOTINFOJOINs in one burst: %zu relayed to the player in %.1f s, %zu spoofcheck posts\n",
                kFloodSlotInfoJoins, floodClient.Received().Size(),
                std::chrono::duration<double>(Clk::now() - faultStart).count() - 5.0, posts);
    if (!relayed) problem("the burst did not reach the player whole");
    if (posts < 1 || posts > 2) problem("expected one spoofcheck post for the burst, saw " + std::to_string(posts));
    floodClient.Close();
  } else if (fault == "join-flood") {
    std::vector<int> socks;
    for (int i = 0; i < kFloodConnections; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(joinPort);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) ::close(s);
        problem("connection " + std::to_string(i) + " to the join listener failed");
        break;
      }
      socks.push_back(s);
    }
    std::this_thread::sleep_for(3s);
    // Those the client closed to make room (the oldest) read as ended.
    int refused = 0;
    for (int s : socks) {
      char b;
      refused += ::recv(s, &b, 1, MSG_DONTWAIT) == 0;
    }
    const driver::Usage held = driver::sample(clientPid);
    // The game client joins while the newest of them still wait.
    const auto a = waitAdvert(lan, kFloodGame, 0, 15s);
    peers::FakeGameClient lateClient;
    std::shared_ptr<peers::HostSession> lateSession;
    const auto joinStart = Clk::now();
    if (a && lateClient.Connect(a->port)) {
      lateClient.SendReqJoin(kUser, a->uid, a->entryKey);
      lateSession = floodHost.WaitForJoin(5s);
    }
    const double joinMs = std::chrono::duration<double, std::milli>(Clk::now() - joinStart).count();
    if (!lateSession) problem("a join made while the idle connections were held did not reach its game host");
    lateClient.Close();
    std::this_thread::sleep_for(12s);  // past the join request's time limit
    int endedLater = 0;
    for (int s : socks) {
      char b;
      endedLater += ::recv(s, &b, 1, MSG_DONTWAIT) == 0;
    }
    for (int s : socks) ::close(s);
    std::printf("faults: %zu idle connections to the join listener: %d closed at once (oldest first), %d ended within 15 s; a join amid them %s in %.1f ms; client threads while held %ld\n",
                socks.size(), refused, endedLater, lateSession ? "reached its game host" : "FAILED", joinMs,
                held.threads);
    if (endedLater != static_cast<int>(socks.size())) problem("idle join connections were kept past the time limit");
    if (held.threads > before.threads + kWaitingJoinsCap + kEndingJoinsCap + kThreadSlack)
      problem("threads rose from " + std::to_string(before.threads) + " to " + std::to_string(held.threads));
  } else if (fault == "relay-flood") {
    rlimit limit{};
    if (::prlimit(clientPid, RLIMIT_NOFILE, nullptr, &limit) == 0) {
      limit.rlim_cur = std::min(kDesktopFdLimit, limit.rlim_max);
      if (::prlimit(clientPid, RLIMIT_NOFILE, &limit, nullptr) != 0) problem("cannot lower the program's descriptors");
    }
    const auto a = waitAdvert(lan, kFloodGame, 0, 15s);
    if (!a) problem("no advertisement of the flooded game");
    std::vector<int> socks;
    const Bytes join = a ? peers::buildReqJoin(kUser, a->uid, a->entryKey) : Bytes{};
    for (int i = 0; a && i < kFloodJoins; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(joinPort);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0) ::close(s);
        problem("join " + std::to_string(i) + " could not connect");
        break;
      }
      (void)::send(s, join.data(), join.size(), MSG_NOSIGNAL);
      socks.push_back(s);
    }
    std::vector<std::shared_ptr<peers::HostSession>> relayed;
    while (auto s = floodHost.WaitForJoin(relayed.size() < kMaxRelays - 1 ? 5s : 1s)) relayed.push_back(std::move(s));
    std::vector<int> open;
    for (int s : socks) {
      char b;
      if (::recv(s, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) open.push_back(s);
    }
    const driver::Usage held = driver::sample(clientPid);
    auto status = ui.Post("/status", "", "application/x-www-form-urlencoded");
    const bool saysRefused = status && status->status == 200 &&
                             status->body.find("join refused: 8 games are relayed already") != std::string::npos;
    // One of them ends: the game client gets in.
    peers::FakeGameClient lateClient;
    std::shared_ptr<peers::HostSession> lateSession;
    if (!open.empty()) {
      ::close(open.front());
      std::replace(socks.begin(), socks.end(), open.front(), -1);
      for (const auto by = Clk::now() + 5s; !lateSession && Clk::now() < by;) {
        lateClient.Close();
        if (!lateClient.Connect(joinPort)) break;
        lateClient.SendReqJoin(kUser, a->uid, a->entryKey);
        lateSession = floodHost.WaitForJoin(500ms);
      }
    }
    for (int s : socks) {
      if (s >= 0) ::close(s);
    }
    std::printf("faults: %zu joins of the player's own: %zu relayed beside the game, %zu left open, %zu refused; "
                "the page's status %s; the game client %s once one ended; client threads %ld, open fds %ld while "
                "held (%llu allowed)\n",
                socks.size(), relayed.size(), open.size(), socks.size() - open.size(),
                saysRefused ? "said why" : "did NOT say why", lateSession ? "got in" : "did NOT get in", held.threads,
                held.fds, static_cast<unsigned long long>(kDesktopFdLimit));
    if (relayed.size() != kMaxRelays - 1 || open.size() != relayed.size())
      problem("expected " + std::to_string(kMaxRelays - 1) + " games relayed beside the game, saw " +
              std::to_string(relayed.size()) + " (" + std::to_string(open.size()) + " joins left open)");
    if (!saysRefused) problem("the page's status did not say that joins were refused");
    if (!lateSession) problem("the game client did not get in once a game ended");
    if (held.fds > before.fds + 3 * kMaxRelays + kFdSlack)
      problem("open fds rose from " + std::to_string(before.fds) + " to " + std::to_string(held.fds));
    lateClient.Close();
  }

  // Let the program settle, then the relayed game's account.
  if (!alive(clientPid)) return failRun("the client program ended during the fault");
  std::this_thread::sleep_for(3s);
  traffic.Stop();
  const std::uint32_t clientSent = traffic.SentByClient(), hostSent = traffic.SentByHost();
  const auto drainBy = Clk::now() + 20s;
  auto actions = [&] {
    std::size_t n = 0;
    for (const Bytes& p : client.Received().All()) n += !isClientNoise(p);
    return n;
  };
  while (Clk::now() < drainBy && (session->Received().Size() < clientSent || actions() < hostSent))
    std::this_thread::sleep_for(100ms);
  std::vector<std::optional<std::uint32_t>> atHost, atClient;
  for (const Bytes& p : session->Received().All()) atHost.push_back(peers::numberOf(p, kClientPacketId));
  for (const Bytes& p : client.Received().All())
    if (!isClientNoise(p)) atClient.push_back(peers::actionNumberOf(p));
  const driver::SeqCheck up = driver::checkSequence(atHost, clientSent);
  const driver::SeqCheck down = driver::checkSequence(atClient, hostSent);
  const driver::Usage peak = watch.Peak();
  const driver::Usage after = driver::sampleWhenBack(clientPid, kLetGoLimit, [&](const driver::Usage& u) {
    return u.threads <= before.threads + kThreadSlack / 3 && u.fds <= before.fds + kFdSlack;
  });

  std::printf("faults: relayed game: player -> host %u sent, lost %zu, duplicated %zu, out of order %zu; host -> player %u sent, lost %zu, duplicated %zu, out of order %zu\n",
              clientSent, up.lost, up.duplicated, up.outOfOrder, hostSent, down.lost, down.duplicated,
              down.outOfOrder);
  printUsage("before", before);
  printUsage("peak", peak);
  printUsage("after", after);
  if (!alive(clientPid)) problem("the client program ended");
  if (!up.ok() || !down.ok()) problem("the relayed game lost, duplicated or reordered packets");
  const long threadRoom =
      fault == "join-flood" || fault == "relay-flood" ? kWaitingJoinsCap + kEndingJoinsCap + kThreadSlack
                                                      : kThreadSlack;
  if (peak.threads > before.threads + threadRoom)
    problem("threads peaked at " + std::to_string(peak.threads) + " from " + std::to_string(before.threads));
  if (peak.rssKb > before.rssKb + kPeakRssSlackKb)
    problem("RSS peaked at " + std::to_string(peak.rssKb) + " kB from " + std::to_string(before.rssKb) + " kB");
  if (after.threads > before.threads + kThreadSlack / 3)
    problem("threads stayed at " + std::to_string(after.threads) + " from " + std::to_string(before.threads));
  if (after.fds > before.fds + kFdSlack)
    problem("open fds stayed at " + std::to_string(after.fds) + " from " + std::to_string(before.fds));
  if (after.rssKb > before.rssKb + kAfterRssSlackKb)
    problem("RSS stayed at " + std::to_string(after.rssKb) + " kB from " + std::to_string(before.rssKb) + " kB");

  for (const auto& p : problems) std::printf("faults: FAIL: %s\n", p.c_str());
  if (problems.empty()) std::printf("faults: %s: PASS\n", fault.c_str());
  client.Close();
  lan.Close();
  return problems.empty() ? 0 : 1;
}
