// The running client program, measured from outside (bench/run starts it,
// under a virtual display, with the stand-in service):
//   1. idle CPU over the first seconds after login, against one core;
//   2. its RSS without the web view's processes, against the 30 MB goal;
//   3. "/games" with 1,000 advertised games, against the stand-in's own
//      answer time for "/allgames" (which "/games" fetches on every call).
//
//   bench_client --ui-port N --standin-port N --client-pid N
//                [--idle-seconds 60] [--repetitions 300]
//
// The client advertises games, so this runs in a private network namespace.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kGames = 1000;
constexpr double kRssGoalMb = 30;
constexpr double kIdleGoalPercent = 1;

struct Args {
  int uiPort = 0, standinPort = 0, clientPid = 0;
  int idleSeconds = 60;
  int repetitions = 300;
};

bool parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--ui-port") a.uiPort = v;
    else if (k == "--standin-port") a.standinPort = v;
    else if (k == "--client-pid") a.clientPid = v;
    else if (k == "--idle-seconds") a.idleSeconds = v;
    else if (k == "--repetitions") a.repetitions = v;
    else return false;
  }
  return argc % 2 == 1 && a.uiPort > 0 && a.standinPort > 0 && a.clientPid > 0 && a.idleSeconds > 0 &&
         a.repetitions > 0;
}

// utime + stime of the process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status, in kB.
long statusKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Games spread over the three tabs: bot ids below and above the public
// threshold, and some without an app entry, placed by their address's
// third-party label instead (the stand-in's default world has two).
Json manyGames() {
  Json games = Json::array();
  const char* maps[] = {"Maps\\Download\\Legion TD Mega 3.41.w3x", "Maps\\(12)IceCrown.w3m",
                        "Maps\\Download\\DotA v6.83d.w3x", "Maps\\Scenario\\Island Defense 4.2.w3x"};
  for (int i = 0; i < kGames; ++i) {
    Json g = {{"name", "Bench game #" + std::to_string(i)},
              {"map", maps[i % 4]},
              {"host_name", "bot" + std::to_string(i % 40)},
              {"slots_total", 2 + i % 11},
              {"slots_open", i % 3},
              {"host_address", i % 10 ? "127.0.0.1" : i % 20 ? "127.0.0.2" : "127.0.0.3"},
              {"host_port", 6200 + i % 50},
              {"host_counter", i + 1},
              {"entry_key", 1000 + i},
              {"uptime", i * 7},
              {"list", i % 2 ? "website" : "hive"}};
    if (i % 10 != 0) g["app_game"] = {{"id", 20000 + i}, {"bot_id", i % 3 ? 120 + i % 7 : 42}, {"location", "Loopback"}};
    games.push_back(g);
  }
  return games;
}

std::size_t listedGames(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return 0;
  std::size_t n = 0;
  for (const char* tab : {"publicGames", "autohostGames", "otherGames"}) n += j.value(tab, Json::array()).size();
  return n;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_client: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: bench_client --ui-port N --standin-port N --client-pid N "
                 "[--idle-seconds 60] [--repetitions 300]\n");
    return 2;
  }
  httplib::Client standin("127.0.0.1", args.standinPort);
  httplib::Client ui("127.0.0.1", args.uiPort);
  standin.set_read_timeout(30, 0);
  ui.set_read_timeout(30, 0);

  // A small world for the idle part: what a user sees on a quiet evening.
  const Json quiet = {
      {"accounts", {{{"username", "bench"}, {"password", "bench"}, {"session_key", 4711}}}},
      {"games",
       {{{"name", "Quiet game"}, {"map", "Maps\\(2)EchoIsles.w3x"}, {"host_name", "Bot"}, {"slots_total", 2},
         {"slots_open", 1}, {"host_address", "127.0.0.1"}, {"host_port", 6200}, {"list", "website"},
         {"app_game", {{"id", 1}, {"bot_id", 120}}}}}}};
  auto w = standin.Post("/standin/world", quiet.dump(), "application/json");
  if (!w || w->status != 200) return fail("the stand-in refused the quiet world");

  auto login = ui.Post("/login", httplib::Params{{"password", "bench"}, {"username", "bench"}});
  if (!login || login->status != 200 || Json::parse(login->body, nullptr, false).value("session_key", 0LL) == 0)
    return fail("login failed");

  // 1. Idle: logged in, the poller taking in the list every 5 s, nothing
  // else asked of the program.
  const double cpuStart = cpuSeconds(args.clientPid);
  const auto idleStart = Clk::now();
  std::this_thread::sleep_for(std::chrono::seconds(args.idleSeconds));
  const double cpuUsed = cpuSeconds(args.clientPid) - cpuStart;
  const double wall = std::chrono::duration<double>(Clk::now() - idleStart).count();
  const double idlePercent = 100 * cpuUsed / wall;

  // 2. The program's own RSS, its web view's processes apart.
  const long rssKb = statusKb(args.clientPid, "VmRSS");
  const long anonKb = statusKb(args.clientPid, "RssAnon");
  const long fileKb = statusKb(args.clientPid, "RssFile");
  const double rssMb = static_cast<double>(rssKb) / 1024;

  // 3. 1,000 games listed, taken in, and asked for.
  Json busy = {{"games", manyGames()}};
  w = standin.Post("/standin/world", busy.dump(), "application/json");
  if (!w || w->status != 200) return fail("the stand-in refused the busy world");
  std::size_t listed = 0;
  for (const auto by = Clk::now() + 30s; Clk::now() < by && listed < kGames; std::this_thread::sleep_for(500ms)) {
    auto r = ui.Post("/games", "", "application/x-www-form-urlencoded");
    if (r && r->status == 200) listed = listedGames(r->body);
  }
  if (listed < kGames) return fail("the client listed " + std::to_string(listed) + " games, not 1000");
  auto all = standin.Get("/allgames");
  if (!all || all->status != 200) return fail("GET /allgames failed");

  std::vector<double> gamesMs, allgamesMs;
  std::size_t gamesBytes = 0;
  const int warmup = std::max(5, args.repetitions / 20);
  for (int i = 0; i < warmup + args.repetitions; ++i) {
    // Alternate, so that load elsewhere on the machine touches both alike.
    auto t0 = Clk::now();
    auto a = standin.Get("/allgames");
    auto t1 = Clk::now();
    auto g = ui.Post("/games", "", "application/x-www-form-urlencoded");
    auto t2 = Clk::now();
    if (!a || a->status != 200 || !g || g->status != 200) return fail("a request failed while timing");
    if (i < warmup) continue;
    allgamesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    gamesMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    gamesBytes = g->body.size();
  }
  const double gamesMed = median(gamesMs), allMed = median(allgamesMs);

  std::printf("idle CPU over %.0f s after login: %.3f s CPU = %.2f%% of one core (goal < %.0f%%)\n", wall, cpuUsed,
              idlePercent, kIdleGoalPercent);
  std::printf("client RSS (orvalis process only): %.1f MB (anon %.1f MB, file-backed %.1f MB); goal %.0f MB\n", rssMb,
              anonKb / 1024.0, fileKb / 1024.0, kRssGoalMb);
  std::printf("/games with %zu games (%zu bytes): median %.2f ms over %d; stand-in /allgames (%zu bytes): median %.2f ms\n",
              listed, gamesBytes, gamesMed, args.repetitions, all->body.size(), allMed);
  std::printf("ratio idle CPU/one core: %.4f\n", idlePercent / 100);
  std::printf("ratio RSS/goal: %.2f\n", rssMb / kRssGoalMb);
  std::printf("ratio /games / /allgames: %.2f\n", gamesMed / allMed);
  return 0;
}
