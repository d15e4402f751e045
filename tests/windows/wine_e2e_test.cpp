// The Windows program end to end, under Wine: orvalis.exe against the Linux
// stand-in service, a fake game host and a fake game client. It opens its
// page in the default browser, logs in, advertises the service's game on UDP
// 6112, relays a join across one cut of the game host, keeps its setting
// under the prefix's APPDATA, shows its status in its window; closing the
// window while the game is relayed asks first, and "Close anyway" withdraws
// the game and ends the program with status 0. At logoff the game is
// withdrawn before Windows ends the program. A second start tells about the
// first in its window.
//
// Runs inside scripts/wine.sh (prefix, display, private network), with
//   ORVALIS_CLIENT_EXE     the program, built for the stand-in's address
//   ORVALIS_WINDOW_PROBE   orvalis-window.exe, which reads and closes windows
//   ORVALIS_FETCH_EXE      orvalis-fetch.exe, the service client from outside

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/peers.h"
#include "platform/net.h"
#include "protocol/packets.h"
#include "server.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/succeeded.h"
#include "util/version.h"
#include "world.h"

extern char** environ;

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kSessionKey = 0x1122334455667788;
constexpr std::uint32_t kHostCounter = 77;
// The address the program is built for (the default base URLs).
constexpr int kServicePort = 8471;

// What the program under Wine does takes longer than natively.
constexpr auto kWait = 20s;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program under Wine, its standard output and error going to a file.
class WineProcess {
 public:
  WineProcess(std::vector<std::string> args, fs::path log) : log_(std::move(log)) {
    args.insert(args.begin(), "wine");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "wine", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WineProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] std::string Log() const { return readFile(log_); }
  // The exit status once the program has ended within the limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    testing::Eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a short Windows tool to its end; its output, its lines ended the
// Linux way.
std::string runTool(const std::vector<std::string>& args, const fs::path& out) {
  WineProcess p(args, out);
  if (!p.started() || !p.WaitExit(60s)) return "(did not finish)";
  std::string text = p.Log();
  std::erase(text, '\r');
  return text;
}

// The service's world: the player's account and one game at the host's port.
standin::World oneGameWorld(std::uint16_t hostPort) {
  standin::World world;
  world.accounts.push_back({"Player", "pw", kSessionKey, 10032, {}, false});
  standin::Game game;
  game.name = "Wine Game";
  game.mapPath = "Maps\\Download\\Wine.w3x";
  game.hostName = "Bot";
  game.hostPort = hostPort;
  game.hostCounter = kHostCounter;
  game.entryKey = 0;
  world.games.push_back(game);
  world.version = "2018101503";  // a newer version is out
  return world;
}

struct Served {
  std::string url;
  int port;
  std::string key;  // the page's, from the address the browser was asked for
};

// The page's address, once the program has logged it.
std::optional<Served> servedAt(const WineProcess& program) {
  std::smatch m;
  const std::regex served(R"(\[ui\] starting local webserver at (http://127\.0\.0\.1:(\d+)))");
  std::string log;
  if (!testing::Eventually([&] { return std::regex_search(log = program.Log(), m, served); }, 60s)) {
    return std::nullopt;
  }
  return Served{m[1], std::stoi(m[2]), ""};
}

// The stand-in with one game, the LAN listener, and orvalis.exe started
// beside them.
struct Stage {
  explicit Stage(std::uint16_t gameHostPort) : service(oneGameWorld(gameHostPort)) {}
  // Starts all three, and reads the page's address from the program's log.
  Status Start(const std::string& exe, const fs::path& log) {
    if (Status s = service.Start(kServicePort); !s) return s;
    if (Status s = lan.Open(); !s) return s;
    program.emplace(std::vector<std::string>{exe}, log);
    if (!program->started()) return fail("wine did not start");
    const auto at = servedAt(*program);
    if (!at) return fail("no webserver address logged:\n" + program->Log());
    served = *at;
    // The page opens in the user's default browser, its key in the
    // address's fragment.
    const std::string opened = env("ORVALIS_WINE_OPENED"), prefix = served.url + "/#key=";
    constexpr std::size_t kKeyDigits = 32;
    if (!testing::Eventually(
            [&] {
              const std::string all = readFile(opened);
              const auto at = all.find(prefix);
              if (at == std::string::npos || all.size() < at + prefix.size() + kKeyDigits) return false;
              served.key = all.substr(at + prefix.size(), kKeyDigits);
              return true;
            },
            60s)) {
      return fail("the browser was not asked for " + prefix + "...: " + readFile(opened));
    }
    return {};
  }

  // A client of the page that sends the key, as the page does.
  [[nodiscard]] std::unique_ptr<httplib::Client> Page() const {
    auto page = std::make_unique<httplib::Client>("127.0.0.1", served.port);
    page->set_default_headers({{"X-Orvalis-Key", served.key}});
    page->set_read_timeout(30);
    return page;
  }

  standin::Server service;
  peers::AdvertListener lan;
  std::optional<WineProcess> program;
  Served served;
};

// Whether the last game advertised was followed by its DECREATEGAME; the
// game's uid, or nothing when none was advertised.
std::optional<std::uint32_t> lastAdvertised(const std::vector<Bytes>& all, bool& withdrawn) {
  std::optional<std::uint32_t> last;
  withdrawn = false;
  for (const Bytes& p : all) {
    if (isPacket(p, kGameHeader, game::kGameInfo) && p.size() >= 16) {
      last = readUint32LE(&p[12]);
      withdrawn = false;
    } else if (last && isPacket(p, kGameHeader, game::kDecreateGame) && p.size() >= 8 && readUint32LE(&p[4]) == *last) {
      withdrawn = true;
    }
  }
  return last;
}

TEST(WindowsProgram, RunsTheWholeRoadUnderWine) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string exe = env("ORVALIS_CLIENT_EXE");
  const std::string probe = env("ORVALIS_WINDOW_PROBE");
  const std::string appdata = env("ORVALIS_WINE_APPDATA");
  const std::string programdata = env("ORVALIS_WINE_PROGRAMDATA");
  const std::string opened = env("ORVALIS_WINE_OPENED");
  ASSERT_FALSE(exe.empty() || probe.empty() || appdata.empty() || programdata.empty() || opened.empty())
      << "run inside scripts/wine.sh with ORVALIS_CLIENT_EXE and ORVALIS_WINDOW_PROBE set";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-e2e-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  fs::remove_all(fs::path(appdata) / "zorvikhall");
  // A machine-wide setting, read while the user has none of their own.
  const fs::path machineWide = fs::path(programdata) / "zorvikhall" / "orvalis";
  fs::create_directories(machineWide);
  std::ofstream(machineWide / "cfg.json") << R"({"no_broadcast":true})";

  peers::FakeGameHost gameHost({.gps = true, .numEmptyActions = 0});
  ASSERT_TRUE(Succeeded(gameHost.Start()));
  Stage stage(gameHost.Port());
  ASSERT_TRUE(Succeeded(stage.Start(exe, tmp / "orvalis.log")));
  WineProcess& program = *stage.program;
  peers::AdvertListener& lan = stage.lan;
  const auto& [url, port, key] = stage.served;
  EXPECT_NE(program.Log().find("starting up"), std::string::npos) << program.Log();

  // The same address, with its key, in a file of the user's own.
  const fs::path pageFiles = fs::path(env("ORVALIS_WINE_LOCALAPPDATA")) / "zorvikhall" / "orvalis";
  std::string pageFile;
  for (const auto& e : fs::directory_iterator(pageFiles)) {
    if (readFile(e.path()) == url + "/#key=" + stage.served.key + "\n") pageFile = e.path().string();
  }
  EXPECT_FALSE(pageFile.empty()) << "no page address file in " << pageFiles;
  // Without the key, nothing but the page's files.
  httplib::Client keyless("127.0.0.1", port);
  auto refused = keyless.Post("/get-config", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  auto pageClient = stage.Page();
  httplib::Client& page = *pageClient;
  auto configured = page.Get("/get-config");
  ASSERT_TRUE(configured);
  EXPECT_EQ(nlohmann::json::parse(configured->body), nlohmann::json({{"no_broadcast", true}})) << configured->body;
  auto index = page.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<html"), std::string::npos);

  auto login = page.Post("/login", "username=player&password=pw", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(nlohmann::json::parse(login->body).value("error", "?"), "") << login->body;

  // The GAMEINFO, caught on UDP 6112 from the Windows program.
  const auto joinable = lan.WaitForJoinable(kWait);
  ASSERT_TRUE(joinable) << "no advertisement with a join port";
  const Bytes& info = *joinable;
  const std::uint32_t uid = readUint32LE(&info[12]);
  const std::uint16_t joinPort = readUint16LE(&info[info.size() - 2]);

  // The join through the advertised port, rewritten for the account.
  peers::FakeGameClient client;
  ASSERT_TRUE(Succeeded(client.Connect(joinPort)));
  client.SendReqJoin("player", uid, 0);
  auto session = gameHost.WaitForJoin(20s);
  ASSERT_TRUE(session);
  const Bytes reqJoin = session->ReqJoin();
  ASSERT_GE(reqJoin.size(), 12u);
  EXPECT_EQ(readUint32LE(&reqJoin[4]), kHostCounter);
  EXPECT_EQ(readUint32LE(&reqJoin[8]), static_cast<std::uint32_t>(kSessionKey));

  session->Send(peers::buildSlotInfoJoin(3));
  ASSERT_TRUE(testing::Eventually([&] { return session->GpsActive(); }, kWait));
  session->Send(peers::buildCountdownEnd());

  // Relay both ways, a cut with its reconnect, nothing lost or reordered.
  constexpr std::uint32_t kPerPhase = 50;
  for (std::uint32_t i = 0; i < kPerPhase; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
    client.Send(peers::buildNumbered(0x26, i));
  }
  ASSERT_TRUE(session->Received().WaitForSize(kPerPhase, 20s));
  session->Cut();
  ASSERT_TRUE(session->WaitForReconnects(1, 30s)) << "no reconnect:\n" << program.Log();
  for (std::uint32_t i = kPerPhase; i < 2 * kPerPhase; ++i) {
    session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
    client.Send(peers::buildNumbered(0x26, i));
  }
  ASSERT_TRUE(session->Received().WaitForSize(2 * kPerPhase, 20s));
  const auto atHost = peers::numbersIn(session->Received().All(), 0x26);
  std::vector<std::uint32_t> atClient;
  EXPECT_TRUE(testing::Eventually([&] {
    atClient = peers::actionNumbersIn(client.Received().All());
    return atClient.size() >= 2 * kPerPhase;
  }, kWait));
  EXPECT_EQ(atHost, peers::firstNumbers(2 * kPerPhase));
  EXPECT_EQ(atClient, peers::firstNumbers(2 * kPerPhase));

  // A change lands under the prefix's APPDATA, and from then on the user's
  // own file decides.
  auto set = page.Post("/set-config", "no_broadcast=", "application/x-www-form-urlencoded");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(readFile(fs::path(appdata) / "zorvikhall" / "orvalis" / "cfg.json"), R"({"no_broadcast":false})");
  configured = page.Get("/get-config");
  ASSERT_TRUE(configured);
  EXPECT_EQ(nlohmann::json::parse(configured->body), nlohmann::json({{"no_broadcast", false}})) << configured->body;
  EXPECT_EQ(readFile(machineWide / "cfg.json"), R"({"no_broadcast":true})");

  // The window: its title, its size, the address and the status lines.
  std::string text;
  // The update, as the page's check finds it: the window offers the
  // download page too, and its button opens that address and nothing else.
  text = runTool({probe, "text"}, tmp / "probe.out");
  EXPECT_EQ(text.find("A new version is available"), std::string::npos) << text;
  EXPECT_NE(text.find("joins either way: it connects to Orvalis over loopback"), std::string::npos) << text;
  auto version = page.Post("/version", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(version);
  EXPECT_EQ(nlohmann::json::parse(version->body), nlohmann::json({{"up_to_date", false}})) << version->body;
  EXPECT_TRUE(testing::Eventually([&] {
    text = runTool({probe, "text"}, tmp / "probe.out");
    return text.find("\nA new version is available\nOpen download page\n") != std::string::npos;
  }, 30s)) << text;
  const std::string openedBefore = readFile(opened);
  EXPECT_EQ(runTool({probe, "click", "Open download page"}, tmp / "click.out"), "");
  std::string openedNow;
  EXPECT_TRUE(testing::Eventually([&] { return (openedNow = readFile(opened)) != openedBefore; }, 30s));
  EXPECT_EQ(openedNow.substr(openedBefore.size()), "http://127.0.0.1:" + std::to_string(kServicePort) + "/orvalis\n");

  EXPECT_TRUE(testing::Eventually([&] {
    text = runTool({probe, "text"}, tmp / "probe.out");
    return text.find("Games relayed: 1") != std::string::npos;
  }, 30s)) << text;
  EXPECT_EQ(text.rfind("Orvalis\n", 0), 0u) << text;
  EXPECT_NE(text.find("client area 800x600, resizable"), std::string::npos) << text;
  EXPECT_NE(text.find(url), std::string::npos) << text;
  EXPECT_NE(text.find("Open Orvalis"), std::string::npos) << text;
  EXPECT_NE(text.find("Logged in as: Player"), std::string::npos) << text;
  EXPECT_NE(text.find("Games advertised: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Reconnects: 1"), std::string::npos) << text;
  // What Orvalis sees: the LAN listener holds UDP 6112 (a Linux program,
  // which Wine cannot name), the advert, and the relayed game after its
  // reconnect.
  const std::regex live(R"(\nWine Game \(127\.0\.0\.1:\d+\): in the game, protected, \d+ kept, 1 reconnect)");
  EXPECT_TRUE(testing::Eventually([&] {
    text = runTool({probe, "text"}, tmp / "probe.out");
    return std::regex_search(text, live);
  }, 30s)) << text;
  EXPECT_NE(text.find("\nLAN screen: Warcraft III is on the Local Area Network screen"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nAdvertised: 1 game to \d+ address(es)? \(broadcast on\), last at \d{1,2}:\d\d:\d\d(\s?[AP]M)?, join port \d+, version 1\.\d+\n)")))
      << text;

  // The version, and the diagnostics report that its button puts on the
  // clipboard; the log file under LOCALAPPDATA holds the run's lines, and
  // no key in them or in the report.
  const std::string release = std::string("Orvalis ") + kReleaseVersion;
  EXPECT_NE(text.find("\n" + release + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nOpen log folder\n"), std::string::npos) << text;
  EXPECT_EQ(runTool({probe, "click", "Copy diagnostics"}, tmp / "click.out"), "");
  const std::string report = runTool({probe, "clipboard"}, tmp / "clipboard.out");
  EXPECT_EQ(report.rfind(release + "\nSystem: Windows ", 0), 0u) << report;
  EXPECT_NE(report.find(" (Wine "), std::string::npos) << report;
  EXPECT_NE(report.find("\nGame version: 1."), std::string::npos) << report;
  EXPECT_NE(report.find("[ui] logged in as "), std::string::npos) << report;
  const std::string logText = readFile(pageFiles / "orvalis.log");
  EXPECT_TRUE(std::regex_search(logText, std::regex(R"(\[main\] Orvalis \S+ on Windows [\d.]+ \(Wine [^)]+\); website )")))
      << logText;
  std::istringstream logged(program.Log());
  for (std::string line; std::getline(logged, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) {
      EXPECT_NE(logText.find(line + "\n"), std::string::npos) << "not in the log file: " << line;
    }
  }
  for (const std::string& secret : {key, std::to_string(kSessionKey)}) {
    EXPECT_EQ(logText.find(secret), std::string::npos) << "a key in the log file";
    EXPECT_EQ(report.find(secret), std::string::npos) << "a key in the report";
  }

  // While the game is relayed, closing the window asks first, and the game
  // goes on both ways meanwhile and after "Keep playing".
  auto exchange = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
      session->Send(peers::buildIncomingAction(peers::numberedActionBytes(i)));
      client.Send(peers::buildNumbered(0x26, i));
    }
    return session->Received().WaitForSize(to, 20s) &&
           testing::Eventually([&] { return peers::actionNumbersIn(client.Received().All()).size() >= to; }, kWait);
  };
  runTool({probe, "close"}, tmp / "close.out");
  const std::string question = runTool({probe, "question"}, tmp / "question.out");
  EXPECT_NE(question.find("Close Orvalis?\n"), std::string::npos) << question;
  EXPECT_NE(question.find("Orvalis is relaying \u201cWine Game\u201d. Closing Orvalis now drops you from this game.\n"),
            std::string::npos)
      << question;
  EXPECT_NE(question.find("&Keep playing\n"), std::string::npos) << question;
  EXPECT_NE(question.find("&Close anyway\n"), std::string::npos) << question;
  EXPECT_TRUE(exchange(2 * kPerPhase, 3 * kPerPhase)) << "the game stopped while the close asked:\n" << program.Log();
  EXPECT_EQ(runTool({probe, "click", "Keep playing"}, tmp / "keep.out"), "");
  EXPECT_TRUE(testing::Eventually(
      [&] { return program.Log().find("[ui] window: the close was not confirmed; the game goes on") != std::string::npos; },
      kWait))
      << program.Log();
  EXPECT_TRUE(exchange(3 * kPerPhase, 4 * kPerPhase)) << "the game stopped after \"Keep playing\":\n" << program.Log();
  EXPECT_FALSE(program.WaitExit(0s)) << program.Log();

  // "Close anyway" withdraws the game and ends the program with 0: the
  // last game advertised is followed by its DECREATEGAME.
  runTool({probe, "close"}, tmp / "close.out");
  EXPECT_EQ(runTool({probe, "click", "Close anyway"}, tmp / "anyway.out"), "");
  const auto status = program.WaitExit(30s);
  ASSERT_TRUE(status) << "still running after WM_CLOSE:\n" << program.Log();
  EXPECT_EQ(*status, 0) << program.Log();
  EXPECT_FALSE(!pageFile.empty() && fs::exists(pageFile)) << "the page address file is left after the end";
  // The window's size and place are kept for the next start, in a file of
  // its own beside cfg.json.
  const auto kept = nlohmann::json::parse(readFile(fs::path(appdata) / "zorvikhall" / "orvalis" / "window.json"), nullptr, false);
  ASSERT_TRUE(kept.is_object()) << kept.dump();
  EXPECT_EQ(kept.value("width", 0), 800) << kept.dump();
  EXPECT_EQ(kept.value("height", 0), 600) << kept.dump();
  EXPECT_TRUE(kept.contains("x") && kept.contains("y")) << kept.dump();
  EXPECT_EQ(readFile(fs::path(appdata) / "zorvikhall" / "orvalis" / "cfg.json"), R"({"no_broadcast":false})");
  bool withdrawn = false;
  const auto last = lastAdvertised(lan.Received().All(), withdrawn);
  ASSERT_TRUE(last);
  EXPECT_TRUE(withdrawn) << "the last game advertised (uid " << *last << ") was not withdrawn";
  fs::remove_all(tmp);
}

// At logoff or shutdown Windows tells the window that the session ends and
// then ends the program, without a close: the game is withdrawn before the
// window answers.
TEST(WindowsProgram, WithdrawsItsGameBeforeTheSessionEnds) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string exe = env("ORVALIS_CLIENT_EXE");
  const std::string probe = env("ORVALIS_WINDOW_PROBE");
  ASSERT_FALSE(exe.empty() || probe.empty() || env("ORVALIS_WINE_APPDATA").empty() ||
               env("ORVALIS_WINE_PROGRAMDATA").empty())
      << "run inside scripts/wine.sh with ORVALIS_CLIENT_EXE and ORVALIS_WINDOW_PROBE set";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-end-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  for (const char* folder : {"ORVALIS_WINE_APPDATA", "ORVALIS_WINE_PROGRAMDATA"}) {
    fs::remove_all(fs::path(env(folder)) / "zorvikhall");
  }

  // No join here: the game's host is never dialled.
  Stage stage(9);
  ASSERT_TRUE(Succeeded(stage.Start(exe, tmp / "orvalis.log")));
  WineProcess& program = *stage.program;
  peers::AdvertListener& lan = stage.lan;
  auto pageClient = stage.Page();
  httplib::Client& page = *pageClient;
  auto login = page.Post("/login", "username=player&password=pw", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(nlohmann::json::parse(login->body).value("error", "?"), "") << login->body;
  ASSERT_TRUE(lan.WaitForJoinable(kWait)) << "no advertisement with a join port";

  EXPECT_EQ(runTool({probe, "end-session"}, tmp / "end.out"), "session ended\n");
  ASSERT_TRUE(program.WaitExit(30s)) << "still running after the session ended:\n" << program.Log();
  std::optional<std::uint32_t> last;
  bool withdrawn = false;
  EXPECT_TRUE(testing::Eventually([&] {
    last = lastAdvertised(lan.Received().All(), withdrawn);
    return withdrawn;
  }, 5s)) << "the last game advertised (uid " << last.value_or(0) << ") was not withdrawn:\n" << program.Log();
  fs::remove_all(tmp);
}

// A second orvalis.exe of the same user starts beside the first, and its
// window tells about the first: "Show the running Orvalis" asks the first
// to come forward, "Close this one" ends the second alone. The installer's
// message closes the first at once, with a join under way.
TEST(WindowsProgram, ASecondOneTellsAboutTheFirst) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string exe = env("ORVALIS_CLIENT_EXE");
  const std::string probe = env("ORVALIS_WINDOW_PROBE");
  ASSERT_FALSE(exe.empty() || probe.empty() || env("ORVALIS_WINE_APPDATA").empty() ||
               env("ORVALIS_WINE_PROGRAMDATA").empty() ||
               env("ORVALIS_WINE_LOCALAPPDATA").empty())
      << "run inside scripts/wine.sh with ORVALIS_CLIENT_EXE and ORVALIS_WINDOW_PROBE set";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-second-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  // The runtime folder too: the first makes it for its marker's file.
  for (const char* folder : {"ORVALIS_WINE_APPDATA", "ORVALIS_WINE_PROGRAMDATA", "ORVALIS_WINE_LOCALAPPDATA"}) {
    fs::remove_all(fs::path(env(folder)) / "zorvikhall");
  }

  Stage stage(9);
  ASSERT_TRUE(Succeeded(stage.Start(exe, tmp / "orvalis.log")));
  WineProcess& program = *stage.program;
  auto pageClient = stage.Page();
  auto login = pageClient->Post("/login", "username=player&password=pw", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(nlohmann::json::parse(login->body).value("error", "?"), "") << login->body;
  const auto joinable = stage.lan.WaitForJoinable(kWait);
  ASSERT_TRUE(joinable) << "no advertisement with a join port";

  WineProcess second({exe}, tmp / "second.log");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(testing::Eventually(
      [&] { return second.Log().find("[ui] another Orvalis of this user is running") != std::string::npos; }, 60s))
      << second.Log();
  const std::regex notice(
      R"(\nOrvalis is already running \(since \d\d:\d\d:\d\d, logged in as Player\)\. Running it twice shows every game twice in Warcraft III\.\nShow the running Orvalis\nClose this one\n)");
  std::string texts;
  EXPECT_TRUE(testing::Eventually([&] {
    texts = runTool({probe, "texts"}, tmp / "texts.out");
    return std::regex_search(texts, notice);
  }, 30s)) << texts;

  EXPECT_EQ(runTool({probe, "click", "Show the running Orvalis"}, tmp / "show.out"), "");
  EXPECT_TRUE(testing::Eventually([&] {
    return program.Log().find("[ui] another Orvalis asked for this window: bringing it to the front") != std::string::npos;
  }, kWait)) << program.Log() << second.Log();

  EXPECT_EQ(runTool({probe, "click", "Close this one"}, tmp / "close-this.out"), "");
  const auto secondStatus = second.WaitExit(30s);
  ASSERT_TRUE(secondStatus) << "the second still runs after \"Close this one\":\n" << second.Log();
  EXPECT_EQ(*secondStatus, 0) << second.Log();
  EXPECT_FALSE(program.WaitExit(0s)) << program.Log();

  // A join waits for its request: a close would ask; the installer's
  // message does not.
  auto join = net::TcpConn::Dial(net::kLoopback, readUint16LE(&(*joinable)[joinable->size() - 2]));
  ASSERT_TRUE(Succeeded(join));
  EXPECT_EQ(runTool({probe, "close-now"}, tmp / "close-now.out"), "");
  const auto status = program.WaitExit(30s);
  ASSERT_TRUE(status) << "still running after the installer's close:\n" << program.Log();
  EXPECT_EQ(*status, 0) << program.Log();
  EXPECT_EQ(program.Log().find("asking before the close"), std::string::npos) << program.Log();
  fs::remove_all(tmp);
}

// The result of one orvalis-fetch get.
struct Fetched {
  bool ok = false;
  std::string error;  // after "error: "
  long long ms = -1;
  std::string body;
};

Fetched fetchOutput(const std::string& out) {
  Fetched f;
  std::istringstream in(out);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  f.ok = first == "ok";
  if (first.rfind("error: ", 0) == 0) f.error = first.substr(7);
  if (second.size() > 3 && second.ends_with(" ms")) f.ms = std::stoll(second);
  std::ostringstream rest;
  rest << in.rdbuf();
  f.body = rest.str();
  return f;
}

// The service client on Windows (WinHTTP) over TLS: it trusts what the
// machine's root store holds and nothing else, and its stall and total
// limits end a request that the service holds up.
TEST(WinHttp, SpeaksTlsToTheServiceAndKeepsItsLimits) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string fetch = env("ORVALIS_FETCH_EXE");
  ASSERT_FALSE(fetch.empty()) << "run inside scripts/wine.sh with ORVALIS_FETCH_EXE set";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-tls-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string tls = ORVALIS_TEST_TLS_DIR;
  standin::Server service(oneGameWorld(9), {tls + "/server.pem", tls + "/server.key"});
  ASSERT_TRUE(Succeeded(service.Start(0)));
  // By name: Wine's WinHTTP fails every https address given as an IP
  // address ("secure channel" error), the service's never are.
  const std::string path = "/velbrook/list.php";  // the game's record
  const std::string games = "https://localhost:" + std::to_string(service.port()) + path;
  auto get = [&](const std::string& url, int stallMs, int totalMs) {
    return fetchOutput(
        runTool({fetch, "get", url, std::to_string(stallMs), std::to_string(totalMs)}, tmp / "fetch.out"));
  };

  const Fetched untrusted = get(games, 10000, 30000);
  EXPECT_FALSE(untrusted.ok) << untrusted.body;
  EXPECT_NE(untrusted.error.find("TLS"), std::string::npos) << untrusted.error;

  // Once trusted, the same body as a Linux client gets.
  httplib::SSLClient control("127.0.0.1", service.port());
  control.set_ca_cert_path((tls + "/ca.pem").c_str());
  auto expected = control.Get(path);
  ASSERT_TRUE(expected);
  ASSERT_NE(expected->body, "");
  ASSERT_EQ(runTool({fetch, "trust", tls + "/ca.pem"}, tmp / "trust.out"), "trusted\n");
  const Fetched trusted = get(games, 10000, 30000);
  EXPECT_TRUE(trusted.ok) << trusted.error;
  EXPECT_EQ(trusted.body, expected->body);
  const struct {
    const char* mode;
    int stallMs;
    int totalMs;
    const char* error;
    int limitMs;
  } cases[] = {
      {"stall", 2000, 30000, "no data for 2000 ms", 2000},
      {"drip", 10000, 3000, "timed out after 3000 ms", 3000},
      {"huge", 10000, 30000, "reply too large", 0},
      {"reset", 10000, 30000, "the connection was reset or closed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto set = control.Post("/standin/fault", nlohmann::json{{"path", path}, {"mode", c.mode}}.dump(),
                            "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    const Fetched held = get(games, c.stallMs, c.totalMs);
    EXPECT_FALSE(held.ok);
    EXPECT_NE(held.error.find(c.error), std::string::npos) << held.error;
    EXPECT_GE(held.ms, c.limitMs - 100);
    EXPECT_LT(held.ms, c.limitMs + 5000);
    ASSERT_TRUE(control.Post("/standin/fault", R"({"mode":"none"})", "application/json"));
  }
  fs::remove_all(tmp);
}

// --- the installer over a running Orvalis ----------------------------------
// ORVALIS_SETUP_EXE names the test installer; each case starts from no
// install and leaves none.

struct Installation {
  fs::path setup, probe, appdata, localAppdata, programFiles;
  [[nodiscard]] fs::path UserDir() const { return localAppdata / "Programs" / "Orvalis"; }
  [[nodiscard]] fs::path ConfigDir() const { return appdata / "zorvikhall" / "orvalis"; }
};

constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvalis";

std::optional<Installation> installation() {
  Installation in{env("ORVALIS_SETUP_EXE"), env("ORVALIS_WINDOW_PROBE"), env("ORVALIS_WINE_APPDATA"),
                  env("ORVALIS_WINE_LOCALAPPDATA"), fs::path(env("WINEPREFIX")) / "drive_c" / "Program Files"};
  if (in.setup.empty() || in.probe.empty() || in.appdata.empty() || in.localAppdata.empty() ||
      env("ORVALIS_SETUP_VERSION").empty()) {
    return std::nullopt;
  }
  return in;
}

// A Windows program run to its end; its exit status (-1: not within the limit).
int runToEnd(const std::vector<std::string>& args, const fs::path& log, std::chrono::milliseconds limit = 120s) {
  WineProcess p(args, log);
  if (!p.started()) return -1;
  return p.WaitExit(limit).value_or(-1);
}

// InstallLocation of the uninstall entry under HKCU or HKLM; empty when none.
std::string installedAt(const char* root, const fs::path& tmp) {
  const std::string out = runTool({"reg", "query", std::string(root) + "\\" + kUninstallKey, "/v", "InstallLocation"},
                                  tmp / "reg.out");
  std::smatch m;
  return std::regex_search(out, m, std::regex(R"(InstallLocation\s+REG_SZ\s+(.*))")) ? std::string(m[1]) : "";
}

// The uninstaller hands over to a copy of itself and returns at once: the
// end shows as the folder gone.
bool uninstalled(const fs::path& dir) {
  return testing::Eventually([&] { return !fs::exists(dir); }, 60s);
}

// Orvalis, installed, logged in and advertising the stand-in's game.
struct RunningInstalled {
  explicit RunningInstalled(const fs::path& exe, const fs::path& log) : stage(9) {
    started = stage.Start(exe.string(), log);
    if (!started) return;
    auto page = stage.Page();
    auto login = page->Post("/login", "username=player&password=pw", "application/x-www-form-urlencoded");
    if (!login || nlohmann::json::parse(login->body).value("error", "?") != "") {
      started = fail("login failed: " + (login ? login->body : std::string("no reply")));
      return;
    }
    if (!stage.lan.WaitForJoinable(kWait)) started = fail("no advertisement with a join port");
  }
  // It ended with status 0, its last advertised game withdrawn.
  void ExpectClosedCleanly() {
    const auto status = stage.program->WaitExit(30s);
    ASSERT_TRUE(status) << "Orvalis still runs:\n" << stage.program->Log();
    EXPECT_EQ(*status, 0) << stage.program->Log();
    bool withdrawn = false;
    std::optional<std::uint32_t> last;
    EXPECT_TRUE(testing::Eventually([&] {
      last = lastAdvertised(stage.lan.Received().All(), withdrawn);
      return withdrawn;
    }, 5s)) << "its last game (uid " << last.value_or(0) << ") was not withdrawn (DECREATEGAME):\n"
            << stage.program->Log();
  }
  Stage stage;
  Status started;
};

// The X window of a title on Wine's display, found with xdotool; empty when
// none came within the limit.
std::string xWindow(const std::string& title) {
  const fs::path out = fs::temp_directory_path() / ("orvalis-xdotool-" + std::to_string(::getpid()));
  const std::string cmd = "timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$' >" + out.string();
  const int rc = std::system(cmd.c_str());
  std::string found = readFile(out);
  fs::remove(out);
  if (rc != 0) return "";
  return found.substr(0, found.find('\n'));
}

TEST(Installer, ClosesARunningOrvalisSilentlyAndWhenAsked) {
  REQUIRE_PRIVATE_NETWORK();
  const auto in = installation();
  if (!in) GTEST_SKIP() << "no test installer (ORVALIS_SETUP_EXE)";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-setup-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const fs::path exe = in->UserDir() / "orvalis.exe";
  ASSERT_EQ(runToEnd({in->setup.string(), "/S"}, tmp / "setup.log"), 0);
  ASSERT_TRUE(fs::exists(exe));
  const std::string built = readFile(env("ORVALIS_CLIENT_EXE"));

  {
    SCOPED_TRACE("silently (/S): closed without asking");
    RunningInstalled running(exe, tmp / "orvalis.log");
    ASSERT_TRUE(Succeeded(running.started));
    std::ofstream(exe, std::ios::binary | std::ios::in | std::ios::out) << "stale";  // in use, yet to be replaced
    EXPECT_EQ(runToEnd({in->setup.string(), "/S"}, tmp / "setup.log"), 0);
    running.ExpectClosedCleanly();
    EXPECT_TRUE(readFile(exe) == built) << "orvalis.exe was not replaced";
  }
  {
    SCOPED_TRACE("interactively: the prompt, then OK");
    RunningInstalled running(exe, tmp / "orvalis.log");
    ASSERT_TRUE(Succeeded(running.started));
    std::ofstream(exe, std::ios::binary | std::ios::in | std::ios::out) << "stale";
    WineProcess setup({in->setup.string()}, tmp / "setup.log");
    // The prompt comes first, before any page of the installer.
    const std::string box = xWindow("Orvalis Setup");
    ASSERT_FALSE(box.empty()) << "no prompt";
    const std::string prompt = runTool({in->probe.string(), "text-of", "Orvalis Setup"}, tmp / "probe.out");
    EXPECT_NE(prompt.find("Orvalis is running and must close to continue."), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\"Close anyway\""), std::string::npos) << prompt;
    EXPECT_TRUE(running.stage.program->WaitExit(1s) == std::nullopt) << "closed before the answer";
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + box + " key --clearmodifiers Return").c_str()), 0);
    running.ExpectClosedCleanly();
    // Over the installed Orvalis: no scope or folder page, straight to the
    // end, whose "Start Orvalis" is left unticked here.
    EXPECT_EQ(runTool({in->probe.string(), "click-in", "Orvalis Setup", "Start Orvalis"}, tmp / "probe.out"),
              "clicked\n");
    EXPECT_EQ(runTool({in->probe.string(), "click-in", "Orvalis Setup", "&Finish"}, tmp / "probe.out"), "clicked\n");
    EXPECT_EQ(setup.WaitExit(60s), std::optional<int>(0));
    EXPECT_TRUE(readFile(exe) == built) << "orvalis.exe was not replaced";
  }
  EXPECT_EQ(runToEnd({(in->UserDir() / "uninstall.exe").string(), "/S"}, tmp / "uninstall.log"), 0);
  EXPECT_TRUE(uninstalled(in->UserDir()));
  fs::remove_all(tmp);
}

TEST(Installer, UninstallsARunningOrvalisWhollyAndItsSettingsOnlyWhenTicked) {
  REQUIRE_PRIVATE_NETWORK();
  const auto in = installation();
  if (!in) GTEST_SKIP() << "no test installer (ORVALIS_SETUP_EXE)";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-uninstall-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const fs::path exe = in->UserDir() / "orvalis.exe";
  const fs::path cfg = in->ConfigDir() / "cfg.json";
  // What the user keeps beside cfg.json (the remembered account's file).
  const fs::path account = in->ConfigDir() / "account";
  auto settings = [&] {
    fs::create_directories(in->ConfigDir());
    std::ofstream(cfg) << R"({"no_broadcast":true})";
    std::ofstream(account) << "player";
  };
  // Nothing of Orvalis left but, when kept, the settings; no folder left
  // empty. The uninstaller's copy may still be at its last steps.
  auto expectGone = [&](bool settingsKept) {
    const fs::path programs = in->localAppdata / "Programs";
    std::string left;
    auto leftovers = [&] {
      left.clear();
      auto expect = [&](bool ok, const std::string& what) {
        if (!ok) left += what + "\n";
      };
      expect(!fs::exists(in->UserDir()), "the install folder");
      expect(!fs::exists(in->appdata / "Microsoft/Windows/Start Menu/Programs/Orvalis"), "the Start-menu folder");
      expect(installedAt("HKCU", tmp).empty(), "the uninstall entry");
      expect(!fs::exists(in->localAppdata / "zorvikhall"), "the page-address folder");
      expect(!fs::exists(programs) || !fs::is_empty(programs), "an empty Programs folder");
      expect(fs::exists(cfg) == settingsKept, settingsKept ? "cfg.json removed" : "cfg.json");
      expect(fs::exists(account) == settingsKept, settingsKept ? "the account file removed" : "the account file");
      expect(fs::exists(in->appdata / "zorvikhall") == settingsKept,
             settingsKept ? "the settings folder removed" : "an empty settings folder");
      return left.empty();
    };
    EXPECT_TRUE(testing::Eventually(leftovers, 10s)) << "left after the uninstall:\n" << left;
  };

  {
    SCOPED_TRACE("silently, Orvalis running, settings unticked");
    ASSERT_EQ(runToEnd({in->setup.string(), "/S"}, tmp / "setup.log"), 0);
    settings();
    RunningInstalled running(exe, tmp / "orvalis.log");
    ASSERT_TRUE(Succeeded(running.started));
    ASSERT_EQ(runToEnd({(in->UserDir() / "uninstall.exe").string(), "/S"}, tmp / "uninstall.log"), 0);
    running.ExpectClosedCleanly();
    EXPECT_TRUE(uninstalled(in->UserDir()));
    expectGone(true);
  }
  {
    SCOPED_TRACE("by the pages, \"Also remove my settings\" ticked");
    ASSERT_EQ(runToEnd({in->setup.string(), "/S"}, tmp / "setup.log"), 0);
    settings();
    WineProcess uninstall({(in->UserDir() / "uninstall.exe").string()}, tmp / "uninstall.log");
    const std::string page = runTool({in->probe.string(), "text-of", "Orvalis Uninstall"}, tmp / "probe.out");
    EXPECT_NE(page.find("\nAlso remove my settings\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\nOrvalis " + env("ORVALIS_SETUP_VERSION") + "\n"), std::string::npos)
        << "the branding line: " << page;
    EXPECT_EQ(page.find("Nullsoft"), std::string::npos) << page;
    for (const char* button : {"Also remove my settings", "&Next >", "&Uninstall", "&Close"}) {
      EXPECT_EQ(runTool({in->probe.string(), "click-in", "Orvalis Uninstall", button}, tmp / "probe.out"), "clicked\n")
          << button;
    }
    EXPECT_TRUE(uninstalled(in->UserDir()));
    expectGone(false);
  }
  fs::remove_all(tmp);
}

TEST(Installer, KeepsTheInstalledScopeAndFolderAndPutsEveryonesUnderProgramFiles) {
  REQUIRE_PRIVATE_NETWORK();
  const auto in = installation();
  if (!in) GTEST_SKIP() << "no test installer (ORVALIS_SETUP_EXE)";
  const fs::path tmp = fs::temp_directory_path() / ("orvalis-wine-scope-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string built = readFile(env("ORVALIS_CLIENT_EXE"));
  const fs::path drive = fs::path(env("WINEPREFIX")) / "drive_c";
  const fs::path everyone = in->programFiles / "Orvalis";

  {
    SCOPED_TRACE("for this user, in a folder of the user's choice");
    const fs::path chosen = drive / "Games" / "Orvalis";
    ASSERT_EQ(runToEnd({in->setup.string(), "/S", "/D=C:\\Games\\Orvalis"}, tmp / "setup.log"), 0);
    ASSERT_TRUE(fs::exists(chosen / "orvalis.exe"));
    std::ofstream(chosen / "orvalis.exe", std::ios::binary | std::ios::trunc) << "old";
    ASSERT_EQ(runToEnd({in->setup.string(), "/S"}, tmp / "setup.log"), 0);
    EXPECT_TRUE(readFile(chosen / "orvalis.exe") == built) << "not updated where it was installed";
    EXPECT_FALSE(fs::exists(in->UserDir())) << "a second install in the default folder";
    EXPECT_EQ(installedAt("HKCU", tmp), "C:\\Games\\Orvalis");
    EXPECT_EQ(installedAt("HKLM", tmp), "");
    EXPECT_EQ(runToEnd({(chosen / "uninstall.exe").string(), "/S"}, tmp / "uninstall.log"), 0);
    EXPECT_TRUE(uninstalled(chosen));
  }
  {
    SCOPED_TRACE("for everyone, only under Program Files");
    // A folder under C:\, where any user may create and replace files.
    for (const char* folder : {"C:\\Orvalis"}) {
      SCOPED_TRACE(folder);
      EXPECT_NE(runToEnd({in->setup.string(), "/S", "/ALLUSERS", std::string("/D=") + folder}, tmp / "setup.log"), 0);
      EXPECT_FALSE(fs::exists(drive / "Orvalis")) << "installed for everyone outside Program Files";
      EXPECT_EQ(installedAt("HKLM", tmp), "");
    }
    ASSERT_EQ(runToEnd({in->setup.string(), "/S", "/ALLUSERS"}, tmp / "setup.log"), 0);
    ASSERT_TRUE(fs::exists(everyone / "orvalis.exe"));
    std::ofstream(everyone / "orvalis.exe", std::ios::binary | std::ios::trunc) << "old";
    // Over it, without /ALLUSERS: still for everyone, in the same folder.
    ASSERT_EQ(runToEnd({in->setup.string(), "/S"}, tmp / "setup.log"), 0);
    EXPECT_TRUE(readFile(everyone / "orvalis.exe") == built) << "not updated where it was installed";
    EXPECT_FALSE(fs::exists(in->UserDir())) << "installed for the user beside everyone's";
    EXPECT_EQ(installedAt("HKCU", tmp), "");
    EXPECT_EQ(installedAt("HKLM", tmp), "C:\\Program Files\\Orvalis");
    EXPECT_EQ(runToEnd({(everyone / "uninstall.exe").string(), "/S"}, tmp / "uninstall.log"), 0);
    EXPECT_TRUE(uninstalled(everyone));
    EXPECT_EQ(installedAt("HKLM", tmp), "");
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace orvalis
