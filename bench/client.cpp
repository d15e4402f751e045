// The running client program, measured from outside (bench/run starts it,
// under a virtual display, with the stand-in service, and beside it the bare
// window of bench_bare_window under a display of its own):
//   1. idle CPU over the first seconds after login, against the bare window
//      over the same seconds, with a per-thread breakdown of the client;
//   2. its RSS without the web view's processes, against the bare window's
//      (GTK and WebKit's own part of a window process, which is not ours to
//      shrink);
//   3. "/games" with 1,000 advertised games, against fetching "/allgames"
//      (which "/games" fetches on every call) from the same stand-in over a
//      warm connection, timed alternately.
//
//   bench_client --ui-port N --standin-port N --client-pid N --bare-pid N
//                [--idle-seconds 60] [--repetitions 300]  <KEY
//   bench_client --ui-port N --standin-port N --tls-ca FILE [--repetitions 300]  <KEY
//
// The page's key comes as the first line of standard input, never as an
// argument: every user of the machine may read a command line.
// With --tls-ca the stand-in speaks HTTPS (a client built for it trusts the
// CA in FILE) and only the "/games" figure is taken, over TLS.
//
// Every figure is printed as "figure: <name> | <value> | <goal> | PASS/FAIL"
// for bench/run's summary. The client advertises games, so this runs in a
// private network namespace.

#include <dirent.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/options.h"

namespace {

namespace driver = orvalis::driver;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kGames = 1000;
// The client's own RSS beyond a bare window's: its tables, buffers, thread
// stacks and libraries (curl, TLS, the HTTP server).
constexpr double kRssAllowanceMb = 12;
// Idle CPU may exceed the bare window's by this much of one core, in percent.
constexpr double kIdleAllowancePercent = 0.3;
// "/games" may take this many times a warm "/allgames".
constexpr double kGamesGoalRatio = 2;

struct Args {
  int uiPort, standinPort, clientPid, barePid, idleSeconds, repetitions;
  std::string tlsCa;  // set: the stand-in speaks HTTPS, only "/games" is timed
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct StatLine {
  std::string name;
  double cpu = 0;  // utime + stime, seconds
};

// A /proc/.../stat file: the command name and its CPU time.
StatLine readStat(const std::string& path) {
  const std::string all = readFile(path);
  StatLine s;
  const auto open = all.find('('), close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return s;
  s.name = all.substr(open + 1, close - open - 1);
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  s.cpu = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return s;
}

double cpuSeconds(int pid) { return readStat("/proc/" + std::to_string(pid) + "/stat").cpu; }

// Thread id -> name and CPU time, for every thread of the process.
std::map<int, StatLine> threads(int pid) {
  std::map<int, StatLine> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const int tid = std::atoi(e->d_name);
      if (tid > 0) out[tid] = readStat(dir + "/" + e->d_name + "/stat");
    }
    ::closedir(d);
  }
  return out;
}

// Every process below pid (the web view's processes), pid itself apart.
std::vector<int> descendants(int pid) {
  std::vector<int> out, todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    std::istringstream children(readFile("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children"));
    for (int c; children >> c;) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

double treeCpu(const std::vector<int>& pids) {
  double sum = 0;
  for (int p : pids) sum += cpuSeconds(p);
  return sum;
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

// Each thread's CPU over the span, most first; threads gone by its end are
// summed up in one line.
void printThreads(const std::map<int, StatLine>& before, const std::map<int, StatLine>& after, double total) {
  std::vector<std::pair<double, std::string>> rows;
  double known = 0;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    const double used = a.cpu - (b == before.end() ? 0 : b->second.cpu);
    known += used;
    if (used > 0) rows.emplace_back(used, a.name + " (" + std::to_string(tid) + ")" + (b == before.end() ? ", new" : ""));
  }
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [cpu, name] : rows) std::printf("    %8.0f  %s\n", 1e3 * cpu, name.c_str());
  std::printf("    %8.0f  threads that ended during the span\n", std::max(0.0, 1e3 * (total - known)));
  std::printf("    (%zu threads at the end; those that used no CPU are not listed)\n", after.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void figure(const std::string& name, const std::string& value, const std::string& goal, bool pass) {
  std::printf("figure: %s | %s | %s | %s\n", name.c_str(), value.c_str(), goal.c_str(), pass ? "PASS" : "FAIL");
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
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

// "/games" with 1,000 games listed and taken in, timed against "/allgames"
// of the same stand-in, each over its warm connection, alternately.
struct GamesTiming {
  std::size_t listed = 0, gamesBytes = 0, allBytes = 0;
  double gamesMed = 0, allMed = 0;
};

std::optional<GamesTiming> timeGames(httplib::Client& standin, httplib::Client& ui, int repetitions) {
  Json busy = {{"games", manyGames()}};
  auto w = standin.Post("/standin/world", busy.dump(), "application/json");
  // The kept connection may have been closed meanwhile: once more on a new one.
  if (!w) w = standin.Post("/standin/world", busy.dump(), "application/json");
  if (!w || w->status != 200) {
    fail("the stand-in refused the busy world: " + (w ? std::to_string(w->status) : httplib::to_string(w.error())));
    return std::nullopt;
  }
  GamesTiming t;
  for (const auto by = Clk::now() + 30s; Clk::now() < by && t.listed < kGames; std::this_thread::sleep_for(500ms)) {
    auto r = ui.Post("/games", "", "application/x-www-form-urlencoded");
    if (r && r->status == 200) t.listed = listedGames(r->body);
  }
  if (t.listed < kGames) {
    fail("the client listed " + std::to_string(t.listed) + " games, not 1000");
    return std::nullopt;
  }
  std::vector<double> gamesMs, allgamesMs;
  const int warmup = std::max(5, repetitions / 20);
  int retries = 0;
  for (int i = 0; i < warmup + repetitions; ++i) {
    // Alternate, so that load elsewhere on the machine touches both alike.
    auto t0 = Clk::now();
    auto a = standin.Get("/allgames");
    auto t1 = Clk::now();
    auto g = ui.Post("/games", "", "application/x-www-form-urlencoded");
    auto t2 = Clk::now();
    // The stand-in ends a kept connection after a few requests; over TLS
    // this client only learns it when its next request reads nothing. That
    // round is taken again, on a new connection.
    if (!a && a.error() == httplib::Error::Read && retries++ < repetitions) {
      --i;
      continue;
    }
    if (!a || a->status != 200 || !g || g->status != 200) {
      fail("a request failed while timing: /allgames " + (a ? std::to_string(a->status) : httplib::to_string(a.error())) +
           ", /games " + (g ? std::to_string(g->status) : httplib::to_string(g.error())));
      return std::nullopt;
    }
    if (i < warmup) continue;
    allgamesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    gamesMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    t.gamesBytes = g->body.size();
    t.allBytes = a->body.size();
  }
  t.gamesMed = median(gamesMs);
  t.allMed = median(allgamesMs);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Over TLS only "/games" is timed: no processes to watch.
  const auto options = driver::parseOptions(
      argc, argv,
      {.numbers = {{"--ui-port", driver::kRequired},
                   {"--standin-port", driver::kRequired},
                   {"--client-pid", 0},
                   {"--bare-pid", 0},
                   {"--idle-seconds", 60},
                   {"--repetitions", 300}},
       .words = {{"--tls-ca", ""}}});
  if (!options || (options->word("--tls-ca").empty() &&
                   (options->number("--client-pid") == 0 || options->number("--bare-pid") == 0))) {
    std::fprintf(stderr,
                 "usage: bench_client --ui-port N --standin-port N --client-pid N --bare-pid N "
                 "[--idle-seconds 60] [--repetitions 300] <KEY\n"
                 "       bench_client --ui-port N --standin-port N --tls-ca FILE [--repetitions 300] <KEY\n");
    return 2;
  }
  const Args args{options->number("--ui-port"),      options->number("--standin-port"),
                  options->number("--client-pid"),   options->number("--bare-pid"),
                  options->number("--idle-seconds"), options->number("--repetitions"),
                  options->word("--tls-ca")};
  // A kept connection the server has closed fails the request; it must not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const bool tls = !args.tlsCa.empty();
  httplib::Client standin((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(args.standinPort));
  if (tls) {
    standin.set_ca_cert_path(args.tlsCa);
    standin.enable_server_certificate_verification(true);
  }
  std::string key;
  if (!std::getline(std::cin, key) || key.empty()) {
    std::fprintf(stderr, "bench_client: no page key on standard input\n");
    return 2;
  }
  httplib::Client ui("127.0.0.1", args.uiPort);
  ui.set_default_headers({{"X-Orvalis-Key", key}});
  // Warm connections on both sides, as the page's browser keeps one.
  standin.set_keep_alive(true);
  ui.set_keep_alive(true);
  standin.set_read_timeout(30, 0);
  ui.set_read_timeout(30, 0);

  // A small world for the idle part: what a user sees on a quiet evening.
  Json quiet = {{"accounts", {{{"username", "bench"}, {"password", "bench"}, {"session_key", 4711}}}},
                {"games", Json::array()}};
  for (int i = 0; i < 20; ++i) {
    quiet["games"].push_back({{"name", "Quiet game " + std::to_string(i)},
                              {"map", "Maps\\(2)EchoIsles.w3x"},
                              {"host_name", "Bot"},
                              {"slots_total", 2 + i % 10},
                              {"slots_open", 1},
                              {"host_address", "127.0.0.1"},
                              {"host_port", 6200 + i},
                              {"list", i % 2 ? "website" : "hive"},
                              {"app_game", {{"id", 1 + i}, {"bot_id", i % 3 ? 120 : 42}}}});
  }
  auto w = standin.Post("/standin/world", quiet.dump(), "application/json");
  if (!w || w->status != 200) return fail("the stand-in refused the quiet world");

  auto login = ui.Post("/login", httplib::Params{{"password", "bench"}, {"username", "bench"}});
  if (!login || login->status != 200 || Json::parse(login->body, nullptr, false).value("session_key", 0LL) == 0)
    return fail("login failed");
  // The first intake and its advertisements, then rest.
  std::this_thread::sleep_for(2s);

  if (tls) {
    const auto t = timeGames(standin, ui, args.repetitions);
    if (!t) return 1;
    std::printf("/games with %zu games (%zu bytes): median %.2f ms over %d; warm /allgames over TLS (%zu bytes): "
                "median %.2f ms\n",
                t->listed, t->gamesBytes, t->gamesMed, args.repetitions, t->allBytes, t->allMed);
    figure("/games at 1,000 games / warm /allgames, median, over TLS", fmt("%.2f", t->gamesMed / t->allMed),
           "<= " + fmt("%.1f", kGamesGoalRatio), t->gamesMed / t->allMed <= kGamesGoalRatio);
    return 0;
  }

  // 1. Idle: logged in, the poller taking in the list every 5 s, the page
  // still at its focused login field (nothing polls "/games"); the bare
  // window over the same seconds.
  const std::vector<int> clientWeb = descendants(args.clientPid), bareWeb = descendants(args.barePid);
  const auto threadsBefore = threads(args.clientPid), bareThreadsBefore = threads(args.barePid);
  const double clientStart = cpuSeconds(args.clientPid), bareStart = cpuSeconds(args.barePid);
  const double clientWebStart = treeCpu(clientWeb), bareWebStart = treeCpu(bareWeb);
  const auto idleStart = Clk::now();
  std::this_thread::sleep_for(std::chrono::seconds(args.idleSeconds));
  const double clientUsed = cpuSeconds(args.clientPid) - clientStart;
  const double bareUsed = cpuSeconds(args.barePid) - bareStart;
  const double clientWebUsed = treeCpu(clientWeb) - clientWebStart;
  const double bareWebUsed = treeCpu(bareWeb) - bareWebStart;
  const auto threadsAfter = threads(args.clientPid), bareThreadsAfter = threads(args.barePid);
  const double wall = std::chrono::duration<double>(Clk::now() - idleStart).count();
  const double clientPct = 100 * clientUsed / wall, barePct = 100 * bareUsed / wall;

  // 2. The program's own RSS and the bare window's, web view processes apart.
  const auto mb = [](long kb) { return static_cast<double>(kb) / 1024; };
  const double rssMb = mb(statusKb(args.clientPid, "VmRSS"));
  const double anonMb = mb(statusKb(args.clientPid, "RssAnon")), fileMb = mb(statusKb(args.clientPid, "RssFile"));
  const double bareRssMb = mb(statusKb(args.barePid, "VmRSS"));
  const double bareAnonMb = mb(statusKb(args.barePid, "RssAnon")), bareFileMb = mb(statusKb(args.barePid, "RssFile"));

  // 3. 1,000 games listed, taken in, and asked for.
  const auto t = timeGames(standin, ui, args.repetitions);
  if (!t) return 1;

  std::printf("idle over %.0f s after login, CPU in %% of one core:\n", wall);
  std::printf("  client process %.2f%%, bare window process %.2f%%\n", clientPct, barePct);
  std::printf("  their web view processes (not in the figure): client's %.2f%%, bare window's %.2f%%\n",
              100 * clientWebUsed / wall, 100 * bareWebUsed / wall);
  std::printf("  client threads, CPU over the span (ms):\n");
  printThreads(threadsBefore, threadsAfter, clientUsed);
  std::printf("  bare window threads, CPU over the span (ms):\n");
  printThreads(bareThreadsBefore, bareThreadsAfter, bareUsed);
  std::printf("RSS, web view processes apart: client %.1f MB (anon %.1f MB, file-backed %.1f MB), "
              "bare window %.1f MB (anon %.1f MB, file-backed %.1f MB)\n",
              rssMb, anonMb, fileMb, bareRssMb, bareAnonMb, bareFileMb);
  std::printf("/games with %zu games (%zu bytes): median %.2f ms over %d; warm /allgames (%zu bytes): median %.2f ms\n",
              t->listed, t->gamesBytes, t->gamesMed, args.repetitions, t->allBytes, t->allMed);

  figure("idle CPU, client process (% of a core)", fmt("%.2f", clientPct),
         "<= bare window " + fmt("%.2f", barePct) + " + " + fmt("%.1f", kIdleAllowancePercent),
         clientPct <= barePct + kIdleAllowancePercent);
  figure("/games at 1,000 games / warm /allgames, median, over HTTP", fmt("%.2f", t->gamesMed / t->allMed),
         "<= " + fmt("%.1f", kGamesGoalRatio), t->gamesMed / t->allMed <= kGamesGoalRatio);
  figure("client RSS (MB, web view apart)", fmt("%.1f", rssMb),
         "<= bare window " + fmt("%.1f", bareRssMb) + " + " + fmt("%.0f", kRssAllowanceMb),
         rssMb <= bareRssMb + kRssAllowanceMb);
  return 0;
}
