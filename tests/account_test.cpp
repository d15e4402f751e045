// The account endpoints and the game list endpoints over real HTTP, against a
// local stand-in for the service. Logging in creates a Host: those tests run
// in a private network namespace and capture its datagrams on UDP 6112.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/packets.h"
#include "web/bot_tables.h"
#include "support/advert_capture.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/records.h"
#include "support/ui_harness.h"
#include "ui/account_routes.h"
#include "ui/gamelist_routes.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::TempConfigDirs;
using testing::UiHarness;

// ctest runs test processes side by side in one namespace; this process
// moves into one of its own so that no other test sees its datagrams.
class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without a private network the process stays where it is, and so it does if unshare fails.
    // Tests that need the isolation check for it themselves with REQUIRE_PRIVATE_NETWORK.
    if (!orvalis::testing::InPrivateNetwork()) return;
    if (::unshare(CLONE_NEWNET) != 0) return;
    [[maybe_unused]] int rc = std::system(
        "ip link set lo up && ip route add broadcast 255.255.255.255 dev lo table local");
  }
};
// Initializing this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

// Every test here reads the configuration at login; none may touch the
// user's own files.
class AccountTest : public ::testing::Test {
 protected:
  TempConfigDirs dirs;
};

// Keeps the lines that begin with "[ui]", in their order, so tests can compare them exactly while
// other parts of the program log alongside.
std::vector<std::string> uiLines(LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& l : logs.Lines()) {
    if (l.rfind("[ui]", 0) == 0) out.push_back(l);
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Puts a session in place without going through /login, so no Host is created and the test needs
// no private network. The lock is the one under which the tests also read the session.
void setSession(UiHarness& ui, std::string name, std::int64_t key) {
  auto r = std::make_shared<ui::LoginResult>();
  r->Name = std::move(name);
  r->SessionKey = key;
  std::lock_guard lock(ui.session->mu);
  ui.session->loginResult = r;
}

TEST_F(AccountTest, FormBodiesTheServiceReceives) {
  struct Case {
    const char* path;
    const char* target;  // path with query the page posts to
    const char* form;
    const char* servicePath;
    const char* body;
  };
  // The expected bodies have their keys in alphabetical order, whatever order the form used, and
  // hold a fixed set of fields: missing ones are sent empty and unknown ones dropped. Values in
  // the query string don't count as form fields, so "username=query" leaves the username empty.
  const Case cases[] = {
      {"/login", "/login", "username=Tom+Bo&password=p%26w%3D1+%C3%A9", "/qlx-login",
       "password=p%26w%3D1+%C3%A9&username=Tom+Bo"},
      {"/login", "/login", "", "/qlx-login", "password=&username="},
      {"/login", "/login?username=query&password=q", "", "/qlx-login", "password=&username="},
      {"/signup", "/signup", "password=a+b&username=%C3%A9l%C3%A8ve", "/qlx-signup",
       "password=a+b&username=%C3%A9l%C3%A8ve"},
      {"/validate", "/validate", "key=K+1%2F2&username=ignored", "/qlx-validate",
       "key=K+1%2F2&sessionkey=-5&username=TheName"},
  };
  for (const auto& [path, target, form, servicePath, body] : cases) {
    // A fresh harness for each case keeps its request count at one.
    UiHarness ui;
    // The refusal ends a login before it gets as far as creating a Host.
    ui.service.Reply(servicePath, R"({"error":"refused"})");
    // Validation takes the name and key of the session, not what was typed.
    setSession(ui, "TheName", -5);
    auto res = ui.client->Post(target, form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << path;
    auto got = ui.service.RequestsTo(servicePath);
    ASSERT_EQ(got.size(), 1u) << target;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(got[0].body, body) << target;
  }
}

struct ReplyCase {
  const char* name;
  std::string answer;  // the service's body; "" with down=true for no service
  int status;
  bool down;
  std::string error;   // the reply's "error"; a "*" matches anything, at the end a prefix ending in "."
};

// A reply nested depth arrays deep: "[[[...]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void expectError(const std::string& replyBody, const std::string& want, const char* name) {
  json reply = json::parse(replyBody, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << name << ": " << replyBody;
  ASSERT_EQ(reply.size(), 1u) << name << ": " << replyBody;
  ASSERT_TRUE(reply["error"].is_string()) << name;
  const std::string got = reply["error"];
  if (const auto star = want.find('*'); star != std::string::npos) {
    const std::string prefix = want.substr(0, star), suffix = want.substr(star + 1);
    EXPECT_TRUE(startsWith(got, prefix)) << name << ": " << got;
    if (suffix.empty()) {
      EXPECT_EQ(got.back(), '.') << name << ": " << got;
    } else {
      EXPECT_TRUE(got.size() >= prefix.size() + suffix.size() && got.ends_with(suffix)) << name << ": " << got;
    }
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

TEST_F(AccountTest, LoginFailureReplies) {
  const std::string down = testing::UnreachableURL();
  const ReplyCase cases[] = {
      {"no session key", R"({"name":"Tom","error":"","session_key":0,"war3version":26})", 200, false,
       "Error logging in: failed to login."},
      {"null body", "null", 200, false, "Error logging in: failed to login."},
      {"service error wins", R"({"name":"Tom","error":"wrong password","session_key":5})", 200, false,
       "Error logging in: wrong password."},
      {"error page", "<html><body>502 Bad Gateway</body></html>", 502, false,
       "Error logging in: [json.exception.parse_error.101] parse error at line 1, column 1: *"},
      {"not an object", "[1,2]", 200, false, "Error logging in: expected a JSON object, got array."},
      {"key as text", R"({"session_key":"5"})", 200, false,
       "Error logging in: field \"session_key\": expected a 64-bit integer, got string."},
      {"version out of range", R"({"session_key":5,"war3version":4294967296})", 200, false,
       "Error logging in: field \"war3version\": expected a 32-bit integer, got number."},
      {"unreachable", "", 0, true, "Error logging in: Post \"" + down + "/qlx-login\": *"},
      // Outside text is bounded: 64 KiB, 32 levels; a bad byte is only a bad character.
      {"past 64 KiB", R"({"session_key":5,"pad":")" + std::string(64 << 10, 'x') + "\"}", 200, false,
       "Error logging in: Post \"*/qlx-login\": reply too large."},
      {"nested deeper than 32", R"({"session_key":5,"x":)" + nested(32) + "}", 200, false,
       "Error logging in: JSON nested deeper than 32 levels."},
      {"invalid UTF-8 in the error", "{\"error\":\"bad \xff\",\"session_key\":5}", 200, false,
       "Error logging in: bad \xEF\xBF\xBD."},
  };
  for (const auto& c : cases) {
    UiHarness ui(c.down ? std::optional<ServiceURLs>(ServiceURLs{down, down, down}) : std::nullopt);
    ui.service.Reply("/qlx-login", c.answer, c.status, "application/json");
    LogCapture logs;
    auto res = ui.Post("/login", "username=Tom&password=pw");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    expectError(res->body, c.error, c.name);
    EXPECT_EQ(uiLines(logs), std::vector<std::string>{"[ui] got login attempt (Tom)"}) << c.name;
    std::lock_guard lock(ui.session->mu);
    EXPECT_FALSE(ui.session->loginResult) << c.name << ": a failed login stored a session";
    EXPECT_FALSE(ui.session->host) << c.name;
  }
}

// A service that answers the login with a 307 elsewhere gets the form, with
// its password, resent nowhere: the login fails with the refusal.
TEST_F(AccountTest, LoginRedirectedElsewhereSendsThePasswordNowhere) {
  testing::LocalHttpServer elsewhere;
  elsewhere.Reply("/qlx-login", R"({"name":"Tom","session_key":5})", 200, "application/json");
  UiHarness ui;
  ui.service.Handle("/qlx-login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.URL() + "/qlx-login", 307);
  });
  expectError(ui.PostBody("/login", "username=Tom&password=hunter2"),
              "Error logging in: Post \"*/qlx-login\": redirect of a POST to another origin refused.", "307 elsewhere");
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the form arrived elsewhere";
  EXPECT_EQ(ui.service.RequestsTo("/qlx-login").size(), 1u);
  std::lock_guard lock(ui.session->mu);
  EXPECT_FALSE(ui.session->loginResult);
}

// A 10 MB reply of nested arrays once took the process to a 530 MB peak:
// now no more than the cap is ever held.
TEST_F(AccountTest, HugeNestedLoginReplyIsRefusedWithoutTheMemory) {
  UiHarness ui;
  ui.service.Reply("/qlx-login", nested(5'000'000), 200, "application/json");
  auto peakMB = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;  // KiB on Linux
  };
  const long before = peakMB();
  expectError(ui.PostBody("/login", "username=Tom&password=pw"), "Error logging in: Post \"*: reply too large.",
              "10 MB nested");
  const long after = peakMB();
  std::printf("peak RSS: %ld MB before the 10 MB nested login reply, %ld MB after\n", before, after);
  // The stand-in's own copies of the reply are most of what there is.
  EXPECT_LT(after - before, 64) << "MB more at the peak";
}

// The login reads the setting; a 3 GB file where cfg.json belongs (a sparse
// one, or a FIFO, a device) is refused unread and the login goes on.
TEST_F(AccountTest, LoginIsNotHeldByAHugeOrStrangeConfigFile) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string cfg = dirs.UserFile().string();
  std::filesystem::create_directories(dirs.UserFile().parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a 3 GB sparse file",
       [&] {
         std::ofstream(cfg) << R"({"no_broadcast":true})";
         std::filesystem::resize_file(cfg, 3ull << 30);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cfg.c_str(), 0644), 0); }},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", cfg); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(cfg);
    c.make();
    UiHarness ui;
    ui.service.Reply("/qlx-login", R"({"name":"Tom","session_key":7,"war3version":26})", 200, "application/json");
    ui.service.Reply("/velbrook/list.php", "");
    ui.service.Reply("/games", "[]");
    ui.client->set_read_timeout(5, 0);
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto res = ui.Post("/login", "username=Tom&password=pw");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(json::parse(res->body).value("session_key", 0), 7) << c.name << ": " << res->body;
    EXPECT_LT(took, 1s) << c.name;
    std::printf("%s: the login answered in %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    int warnings = 0;
    for (const auto& l : logs.Lines()) warnings += startsWith(l, "[cfg] warning: error reading config: ");
    EXPECT_EQ(warnings, 1) << c.name;
    std::lock_guard lock(ui.session->mu);
    ASSERT_TRUE(ui.session->host) << c.name;
    ui.session->host->Close();
  }
  std::filesystem::remove(cfg);
}

TEST_F(AccountTest, SignupReplies) {
  const std::string down = testing::UnreachableURL();
  const ReplyCase cases[] = {
      {"empty object", "{}", 200, false, ""},
      {"empty error", R"({"error":"","other":1})", 200, false, ""},
      {"taken", R"({"error":"name taken"})", 200, false, "Error signing up: name taken."},
      {"error page", "<html>oops</html>", 500, false, "Error signing up: [json.exception.parse_error.101] *"},
      {"error not text", R"({"error":5})", 200, false,
       "Error signing up: field \"error\": expected a string, got number."},
      {"unreachable", "", 0, true, "Error signing up: Post \"" + down + "/qlx-signup\": *"},
      {"past 64 KiB", R"({"pad":")" + std::string(64 << 10, 'x') + "\"}", 200, false,
       "Error signing up: Post \"*/qlx-signup\": reply too large."},
      {"nested deeper than 32", nested(33), 200, false, "Error signing up: JSON nested deeper than 32 levels."},
      {"nested 32 deep", R"({"x":)" + nested(31) + "}", 200, false, ""},
  };
  for (const auto& c : cases) {
    UiHarness ui(c.down ? std::optional<ServiceURLs>(ServiceURLs{down, down, down}) : std::nullopt);
    ui.service.Reply("/qlx-signup", c.answer, c.status);
    LogCapture logs;
    const std::string body = ui.PostBody("/signup", "username=Ann&password=pw");
    std::vector<std::string> wantLog{"[ui] got signup attempt (Ann)"};
    if (c.error.empty()) {
      EXPECT_EQ(body, R"({"success":true})") << c.name;
      wantLog.push_back("[ui] ... account created successfully!");
    } else {
      expectError(body, c.error, c.name);
    }
    EXPECT_EQ(uiLines(logs), wantLog) << c.name;
    std::lock_guard lock(ui.session->mu);
    EXPECT_FALSE(ui.session->loginResult) << c.name;
  }
}

TEST_F(AccountTest, ValidateReplies) {
  {
    // Without a session the route answers by itself: there is no name or key to send, so neither a
    // request nor a log line may appear.
    UiHarness ui;
    ui.service.Reply("/qlx-validate", "{}");
    LogCapture logs;
    EXPECT_EQ(ui.PostBody("/validate", "key=abc"), R"({"error":"Error validating account: not logged in."})");
    EXPECT_TRUE(ui.service.Requests().empty()) << "nothing may reach the service without a session";
    EXPECT_TRUE(uiLines(logs).empty());
  }
  const std::string down = testing::UnreachableURL();
  const ReplyCase cases[] = {
      {"empty object", "{}", 200, false, ""},
      {"bad key", R"({"error":"invalid key"})", 200, false, "Error validating account: invalid key."},
      {"error page", "Service Unavailable", 503, false, "Error validating account: [json.exception.parse_error.101] *"},
      {"unreachable", "", 0, true, "Error validating account: Post \"" + down + "/qlx-validate\": *"},
  };
  for (const auto& c : cases) {
    UiHarness ui(c.down ? std::optional<ServiceURLs>(ServiceURLs{down, down, down}) : std::nullopt);
    ui.service.Reply("/qlx-validate", c.answer, c.status);
    // The form below carries only the key, so the name in the expected log line must come from
    // this session.
    setSession(ui, "TheName", 77);
    LogCapture logs;
    const std::string body = ui.PostBody("/validate", "key=abc");
    std::vector<std::string> wantLog{"[ui] got validate attempt (TheName)"};
    if (c.error.empty()) {
      EXPECT_EQ(body, R"({"success":true})") << c.name;
      wantLog.push_back("[ui] ... no errors with validation request");
    } else {
      expectError(body, c.error, c.name);
    }
    EXPECT_EQ(uiLines(logs), wantLog) << c.name;
  }
}

// A login that the service grants but whose Host can't be created.
[[noreturn]] void loginWithFailingHost() {
  // Runs in the child process of the death test. The exit codes tell the outcomes apart: 2 when
  // the server can't open, 0 when the login returns, and 1 when the program ends itself over the
  // Host, which is what the test expects.
  testing::LocalHttpServer service;
  service.Reply("/qlx-login", R"({"name":"Tom","session_key":1,"war3version":26})");
  auto session = std::make_shared<ui::Session>();
  ui::LocalServer server;
  if (!server.Open()) std::exit(2);
  ui::AccountOptions options;
  // Stands in for the real Host creation and fails at once, so the test opens no game socket and
  // needs no private network.
  options.newHost = [](std::int32_t, std::string, std::int64_t) {
    return Result<std::shared_ptr<Host>>(fail("error creating UDP socket: boom"));
  };
  ui::registerAccountRoutes(server, session, {service.URL(), service.URL(), service.URL()}, options);
  server.Start({});
  httplib::Client client("127.0.0.1", server.Port());
  client.Post("/login", "username=Tom&password=pw", "application/x-www-form-urlencoded");
  // Reached only if the failed Host did not end the process; the 0 then makes the test fail.
  std::exit(0);
}

TEST_F(AccountTest, HostFailureAtLoginEndsTheProcess) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which is fragile once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loginWithFailingHost(), ::testing::ExitedWithCode(1),
              "error starting host: error creating UDP socket: boom");
}

TEST_F(AccountTest, GameListsBeforeLogin) {
  UiHarness ui;
  ui.service.Reply("/allgames", "[]");
  // Before a login the reply still has all three lists, empty, so the page can read it like any
  // other. The check below makes sure that the service isn't asked for them.
  EXPECT_EQ(ui.PostBody("/games"), R"({"publicGames":[],"autohostGames":[],"otherGames":[]})");
  EXPECT_TRUE(ui.service.RequestsTo("/allgames").empty());
  auto res = ui.Post("/show", "uid=1");
  ASSERT_TRUE(res);
  // A pick without a Host is accepted and does nothing, rather than giving an error.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

TEST(ShowUID, DecimalTakenAsItsLow32Bits) {
  struct Case {
    const char* text;
    std::uint32_t want;
  };
  // Values wrap to 32 bits: 4294967297 is 2^32 + 1 and gives 1, while -1 gives all bits set. Text
  // that isn't a whole decimal number, with at most one sign and no spaces, gives 0, and so does a
  // number too large for 64 bits, such as the last one.
  const Case cases[] = {
      {"7", 7},           {"+7", 7},          {"-1", 0xFFFFFFFFu}, {"4294967297", 1},
      {"", 0},            {"x", 0},           {"7x", 0},           {" 7", 0},
      {"+-7", 0},         {"++7", 0},         {"-", 0},            {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ui::parseUID(text), want) << text;
}

TEST_F(AccountTest, GameInfoPassesTheSlotTextThrough) {
  UiHarness ui;
  const std::string slots = "<table><tr><td>Player \xc3\xa9</td></tr></table>\n";
  // The status 500 and the plain text type are there to be dropped: the page must get the same
  // bytes with status 200 and as HTML.
  ui.service.Reply("/forum/slots_fast.php", slots, 500, "text/plain");
  // The request carries the current time in seconds. Reading the clock before and after gives the
  // range it must fall in, however slow the request is.
  const long long before = std::time(nullptr);
  auto res = ui.Post("/gameinfo", "gameid=12+%26x%2F%C3%A9&gameid=second");
  const long long after = std::time(nullptr);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, slots);
  EXPECT_TRUE(startsWith(res->get_header_value("Content-Type"), "text/html"))
      << res->get_header_value("Content-Type");
  auto got = ui.service.RequestsTo("/forum/slots_fast.php");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // Of the two gameid fields the first is used, and it is encoded again for the query, so the "&"
  // inside it stays part of the value.
  const std::string prefix = "id=12+%26x%2F%C3%A9&time=";
  ASSERT_TRUE(startsWith(got[0].query, prefix)) << got[0].query;
  const long long sent = std::stoll(got[0].query.substr(prefix.size()));
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);

  // The second harness has no service to reach, so the route must answer with a JSON error in
  // place of the slot text.
  UiHarness down(ServiceURLs{testing::UnreachableURL(), "", ""});
  json reply = json::parse(down.PostBody("/gameinfo", "gameid=1"));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(startsWith(reply["error"], "failed to load slots: Get \"")) << reply;
}

// ---- logged in: a Host exists ---------------------------------------------------

using testing::AdvertCapture;

std::string recordHex(const std::string& name, std::array<std::uint8_t, 4> addr) {
  testing::RecordSpec rec;
  rec.name = name;
  rec.addr = addr;
  return toHex(testing::buildServiceRecord(rec));
}

// The page's "/games" until it lists `count` games in all, or a time limit.
json waitForGames(UiHarness& ui, std::size_t count) {
  // Asks every 50 ms for up to 10 seconds, because games reach the Host in the background. On a
  // timeout it returns the last lists as they are, so callers must still check what they got. Each
  // round also makes the server fetch "/allgames" again.
  json lists;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    lists = json::parse(ui.PostBody("/games"));
    if (lists["publicGames"].size() + lists["autohostGames"].size() + lists["otherGames"].size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return lists;
}

class LoggedIn : public AccountTest {
 protected:
  void SetUp() override {
    // The bot table is shared by the whole process, so it is reset before and after each test to
    // keep labels from leaking into others.
    ResetThirdPartyBotsForTest();
    // The same address as in Beta's record in serveWorld, which is how Beta gets its location.
    SetThirdPartyBotForTest("203.0.113.60", "Nordic Bots");
  }
  void TearDown() override { ResetThirdPartyBotsForTest(); }

  // Serves two games ("Alpha" with a game-list record, "Beta" on a labelled
  // third party bot) and a login answer.
  void serveWorld(UiHarness& ui, const std::string& loginAnswer) {
    ui.service.Reply("/qlx-login", loginAnswer, 200, "application/json");
    // The two records end in different line breaks, "\r\n" and "\n", and both must be read.
    ui.service.Reply("/velbrook/list.php",
                     recordHex("Alpha", {198, 51, 100, 30}) + "\r\n" + recordHex("Beta", {203, 0, 113, 60}) + "\n");
    ui.service.Reply("/games", "[]");
    // Only Alpha has an entry here. That puts it among the public games with its app_game filled
    // in, while Beta lands in the other games with a null one.
    ui.service.Reply("/allgames", R"([{"id":42,"bot_id":150,"name":"Alpha","map":"DotA"}])");
  }
};

TEST_F(LoggedIn, LoginStartsTheChainAndShowNarrowsTheAdvertisement) {
  REQUIRE_PRIVATE_NETWORK();
  // The setting must be on disk before the login, which is when the configuration is read for the
  // new Host.
  std::filesystem::create_directories(dirs.UserFile().parent_path());
  std::ofstream(dirs.UserFile()) << R"({"no_broadcast":true})";

  // Opened before the login so that it is already listening when the Host sends its first
  // datagrams.
  AdvertCapture capture;
  ASSERT_TRUE(capture.ok()) << "UDP 6112 is taken";
  UiHarness ui;
  serveWorld(ui, R"({"name":"TheName","session_key":88,"war3version":26,"error":"","motd":"x"})");

  LogCapture logs;
  // The reply has the service's spelling of the name, not the typed one, and only the known
  // fields: "motd" is left out.
  EXPECT_EQ(ui.PostBody("/login", "username=thename&password=pw"),
            R"({"name":"TheName","session_key":88,"war3version":26,"error":""})");
  {
    std::lock_guard lock(ui.session->mu);
    ASSERT_TRUE(ui.session->loginResult);
    EXPECT_EQ(ui.session->loginResult->Name, "TheName");
    EXPECT_EQ(ui.session->loginResult->SessionKey, 88);
    ASSERT_TRUE(ui.session->host);
  }
  const auto ui0 = uiLines(logs);
  ASSERT_EQ(ui0.size(), 2u);
  EXPECT_EQ(ui0[0], "[ui] got login attempt (thename)");
  EXPECT_EQ(ui0[1], "[ui] logged in as TheName (game version 26)");

  // The poller feeds the Host; the lists join it with the game-list records.
  json lists = waitForGames(ui, 2);
  ASSERT_EQ(lists["publicGames"].size(), 1u) << lists;
  ASSERT_EQ(lists["otherGames"].size(), 1u) << lists;
  EXPECT_EQ(lists["publicGames"][0]["gamename"], "Alpha");
  EXPECT_EQ(lists["publicGames"][0]["app_game"]["id"], 42);
  EXPECT_EQ(lists["otherGames"][0]["gamename"], "Beta");
  EXPECT_EQ(lists["otherGames"][0]["location"], "Nordic Bots");
  EXPECT_TRUE(lists["otherGames"][0]["app_game"].is_null());
  const std::uint32_t alpha = lists["publicGames"][0]["uid"];
  const std::uint32_t beta = lists["otherGames"][0]["uid"];
  // Counted after the waiting above, which has made a number of these requests itself, so one more
  // call must add exactly one.
  const std::size_t fetched = ui.service.RequestsTo("/allgames").size();
  ui.PostBody("/games");
  EXPECT_EQ(ui.service.RequestsTo("/allgames").size(), fetched + 1) << "fetched afresh for every request";
  // Throws away what was advertised so far, so that the next capture holds only what the pick
  // causes.
  capture.Drain();

  // The stored no-broadcast setting was applied to this login's Host:
  // picking Beta withdraws both games and advertises Beta alone, to the
  // machine's own address only.
  ASSERT_TRUE(ui.Post("/show", "uid=" + std::to_string(beta)));
  // Kept as a list because the order matters: both games are withdrawn before the picked one is
  // advertised again.
  std::vector<std::string> seen;
  for (const auto& d : capture.Drain()) {
    seen.push_back(d.dst + (d.isGameInfo() ? " info " : d.isDecreate() ? " decreate " : " ? ") +
                   std::to_string(d.uid()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1 decreate " + std::to_string(alpha),
                                            "127.0.0.1 decreate " + std::to_string(beta),
                                            "127.0.0.1 info " + std::to_string(beta)}));

  // Broadcasting back on: the next pick also goes to the broadcast address.
  ASSERT_TRUE(ui.Post("/set-config", "no_broadcast="));
  ASSERT_TRUE(ui.Post("/show", "uid=" + std::to_string(alpha)));
  // A set, because only the destinations matter here, not how many datagrams went to each.
  std::set<std::string> dsts;
  for (const auto& d : capture.Drain()) dsts.insert(d.dst);
  EXPECT_EQ(dsts, (std::set<std::string>{"127.0.0.1", "255.255.255.255"}));

  // The pick holds across the next intake; the window still lists both.
  auto names = [&](std::chrono::milliseconds first) {
    // Collects the names from the game info datagrams and skips withdrawals, which are no sign
    // that a game is on offer.
    std::set<std::string> out;
    for (const auto& d : capture.Drain(first, 300ms)) {
      if (d.isGameInfo()) out.insert(d.name());
    }
    return out;
  };
  EXPECT_EQ(names(8s), (std::set<std::string>{"Alpha"}));
  // The pick narrows what is advertised, not what the page lists, so Beta is still there to be
  // chosen.
  EXPECT_EQ(waitForGames(ui, 2)["otherGames"].size(), 1u);

  // A missing uid counts as 0: the pick is lifted at the next intake.
  ASSERT_TRUE(ui.Post("/show", ""));
  // Lifting the pick brings Beta back beside Alpha.
  EXPECT_EQ(names(8s), (std::set<std::string>{"Alpha", "Beta"}));
}

TEST_F(LoggedIn, SecretsNeverReachTheLog) {
  REQUIRE_PRIVATE_NETWORK();
  // Each secret is distinctive enough that finding it in the log can't be a coincidence.
  const std::string password = "Pw-9f3Zq-unique";
  const std::string sessionKey = "918273645546372";
  const std::string validationKey = "VK-77aa-unique";

  UiHarness ui;
  serveWorld(ui, R"({"name":"TheName","session_key":)" + sessionKey + R"(,"war3version":26})");
  // The service's errors quote the secrets on purpose. They may reach the page in the reply, as
  // checked below, but not the log.
  ui.service.Reply("/qlx-validate", R"({"error":"key )" + validationKey + R"( is wrong"})");
  ui.service.Reply("/qlx-signup", R"({"error":"password )" + password + R"( too weak"})");

  LogCapture logs;
  const std::string form = "username=TheName&password=" + password;
  EXPECT_TRUE(startsWith(ui.PostBody("/signup", form), R"({"error":"Error signing up: password )"));
  EXPECT_TRUE(startsWith(ui.PostBody("/login", form), R"({"name":"TheName","session_key":)" + sessionKey));
  EXPECT_TRUE(startsWith(ui.PostBody("/validate", "key=" + validationKey), R"({"error":)"));
  // Replaces the earlier answer, so that the successful path is searched for the key as well as
  // the failing one.
  ui.service.Reply("/qlx-validate", "{}");
  EXPECT_EQ(ui.PostBody("/validate", "key=" + validationKey), R"({"success":true})");
  // A failing login whose answer quotes the key.
  ui.service.Reply("/qlx-login", "{\"session_key\":" + sessionKey + ",\"error\":\"busy " + password + "\"}");
  EXPECT_TRUE(startsWith(ui.PostBody("/login", form), R"({"error":"Error logging in: busy )"));
  waitForGames(ui, 2);  // the Host and the poller have logged by now

  const std::string all = logs.Joined();
  // These three lines show that the capture took in the login, the validation and the Host.
  // Without them an empty log would pass the search for secrets below.
  EXPECT_NE(all.find("[ui] got login attempt (TheName)"), std::string::npos) << all;
  EXPECT_NE(all.find("[ui] got validate attempt (TheName)"), std::string::npos) << all;
  EXPECT_NE(all.find("[host] got 2 games"), std::string::npos) << all;
  for (const std::string& secret : {password, sessionKey, validationKey}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
}

}  // namespace
}  // namespace orvalis
