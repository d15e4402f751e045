#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "web/bot_tables.h"
#include "web/builtin_tables.h"
#include "web/web_client.h"
#include "server.h"
#include "support/http_server.h"
#include "support/keeping_server.h"
#include "support/log_capture.h"
#include "support/succeeded.h"
#include "world.h"

namespace orvalis {
namespace {

using testing::KeepingServer;
using testing::LocalHttpServer;
using testing::LogCapture;


// ---- limits, caps, redirects and kept connections ---------------------------

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// The stand-in service with one of its network faults set on a path.
class FaultyService {
 public:
  // Port 0 lets the system pick a free port, so test programs can run side by side. A failed start
  // throws, since a fatal assertion can't be used in a constructor.
  FaultyService() : server_(standin::World{}) {
    if (auto started = server_.Start(0); !started) throw std::runtime_error(started.error());
  }
  // The fault is set through the service's own control path and stays on for later requests, so
  // one call covers both the GET and the POST of a case. A refusal throws; otherwise a test would
  // go on against a healthy path.
  void Spoil(const std::string& path, const std::string& mode) {
    httplib::Client c("127.0.0.1", server_.port());
    auto r = c.Post("/standin/fault", nlohmann::json{{"path", path}, {"mode", mode}}.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("fault refused: " + (r ? r->body : std::string("-")));
  }
  [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  standin::Server server_;
};

TEST(WebClientLimits, EveryStuckOrOversizedReplyFailsInTime) {
  // Short limits where the real ones would only make the test slow; the
  // body cap is the real one.
  const web::Limits quick{.connect = 2s, .total = 3s, .stall = 1s};
  struct Case {
    const char* mode;
    web::Limits limits;
    std::chrono::milliseconds within;  // how soon the request must give up
    const char* errorPart;             // in the error text
    web::Failure kind;                 // what the player is told
  };
  const Case cases[] = {
      // Nothing arrives: the stall limit. A POST's own upload counts as speed
      // for a few seconds.
      {"stall", web::Limits{.connect = 2s, .total = 15s, .stall = 1s}, 9s, "too slow", web::Failure::Timeout},
      // 1 byte/s is not a stall: the total limit
      {"drip", quick, 3500ms, "timed out", web::Failure::Timeout},
      {"huge", web::Limits{}, 10s, "reply too large", web::Failure::NotService},  // the body cap
      {"reset", quick, 2s, "reset", web::Failure::Unreachable},                  // cut mid-body
  };
  FaultyService service;
  for (const auto& [mode, limits, within, errorPart, kind] : cases) {
    SCOPED_TRACE(mode);
    const std::string path = std::string("/x-") + mode;
    service.Spoil(path, mode);
    for (bool post : {false, true}) {
      const auto start = Clk::now();
      auto r = post ? web::PostForm(service.URL() + path, {{"a", "b"}}, limits)
                             : web::Get(service.URL() + path, limits);
      const auto took = Clk::now() - start;
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(errorPart), std::string::npos) << r.error();
      EXPECT_EQ(web::FailureOf(r), kind) << r.error();
      EXPECT_EQ(r.error().rfind(std::string(post ? "Post" : "Get") + " \"" + service.URL() + path + "\": ", 0), 0u)
          << r.error();
      EXPECT_LT(took, within) << r.error();
    }
  }
}

TEST(WebClientLimits, QuickLimitsEndAStalledRequestAfterFiveSeconds) {
  FaultyService service;
  service.Spoil("/allgames", "stall");
  const auto start = Clk::now();
  auto r = web::Get(service.URL() + "/allgames", web::kQuickLimits);
  const auto took = Clk::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(web::FailureOf(r), web::Failure::Timeout);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

#ifdef ORVALIS_TEST_CA_FILE
// The HTTPS stand-in, trusted by test builds only.
class TlsService {
 public:
  TlsService() : server_(standin::World{}, {ORVALIS_TEST_TLS_DIR "/server.pem", ORVALIS_TEST_TLS_DIR "/server.key"}) {
    if (auto started = server_.Start(0); !started) throw std::runtime_error(started.error());
  }
  [[nodiscard]] std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  [[nodiscard]] int Port() const { return server_.port(); }

 private:
  standin::Server server_;
};

TEST(WebClientTls, VerifiesTheService) {
  TlsService service;
  auto r = web::Get(service.URL() + "/allgames");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "[]");
  // The certificate names 127.0.0.1 and localhost, nothing else (the
  // stand-in listens on 127.0.0.1 only, so this one is never answered).
  auto wrongName = web::Get("https://127.0.0.2:" + std::to_string(service.Port()) + "/allgames");
  EXPECT_FALSE(wrongName.ok());
  // A server that speaks no TLS where TLS is asked for: a TLS failure.
  testing::LocalHttpServer notTls;
  notTls.Reply("/allgames", "[]");
  auto handshake = web::Get("https://127.0.0.1:" + notTls.URL().substr(notTls.URL().rfind(':') + 1) + "/allgames");
  EXPECT_FALSE(handshake.ok());
  EXPECT_EQ(web::FailureOf(handshake), web::Failure::Tls) << handshake.error();
  // Plain HTTP to the TLS port is no answer either.
  auto plain = web::Get("http://127.0.0.1:" + std::to_string(service.Port()) + "/allgames");
  EXPECT_FALSE(plain.ok());
  EXPECT_NE(web::FailureOf(plain), web::Failure::None);
}

TEST(WebClientTls, KeepsTheConnection) {
  httplib::SSLServer server(ORVALIS_TEST_TLS_DIR "/server.pem", ORVALIS_TEST_TLS_DIR "/server.key");
  ASSERT_TRUE(server.is_valid());
  KeepingServer srv(server);
  expectOneConnectionForSequentialRequests("https://127.0.0.1:" + std::to_string(srv.Port()), srv);
}

// A secure and a plain server redirect to each other. Going up from http to https must work, while
// a step down must fail, both as the first hop and after an earlier step up.
TEST(WebClientTls, RedirectNeverLeavesHttpsForHttp) {
  LocalHttpServer plain;
  plain.Reply("/end", "arrived in the clear");
  httplib::SSLServer secure(ORVALIS_TEST_TLS_DIR "/server.pem", ORVALIS_TEST_TLS_DIR "/server.key");
  ASSERT_TRUE(secure.is_valid());
  secure.set_keep_alive_timeout(1);
  secure.Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.URL() + "/end"); });
  secure.Get("/end", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  // Binding before the thread starts makes the port known here, so the redirect targets and the
  // test's URLs can be built from it.
  const int port = secure.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Up to the join below, the test must not return early: destroying a thread that is still
  // joinable ends the program. That is why the checks in between are EXPECT and not ASSERT.
  std::thread serving([&] { secure.listen_after_bind(); });
  while (!secure.is_running()) std::this_thread::sleep_for(1ms);
  const std::string https = "https://127.0.0.1:" + std::to_string(port);
  // http -> https -> http: the last hop leaves https.
  plain.Handle("/up", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(https + "/down"); });
  plain.Handle("/up-only", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(https + "/end"); });

  const struct {
    std::string url;
    bool ok;
    std::string body;
  } cases[] = {
      {https + "/down", false, ""},
      {plain.URL() + "/up", false, ""},
      {plain.URL() + "/up-only", true, "arrived"},
  };
  for (const auto& [url, ok, body] : cases) {
    SCOPED_TRACE(url);
    auto r = web::Get(url);
    EXPECT_EQ(r.ok(), ok) << Outcome(r);
    if (r) {
      EXPECT_EQ(*r, body);
    }
  }
  // A failed result alone would not prove the point, since the client could have sent the plain
  // request and then dropped the answer. The plain server's own record shows that no such request
  // came.
  EXPECT_TRUE(plain.RequestsTo("/end").empty()) << "the clear-text hop was made";
  secure.stop();
  serving.join();
}
#endif

// ---- the bot and address tables ---------------------------------------------

class BotTables : public ::testing::Test {
 protected:
  void SetUp() override { ResetThirdPartyBotsForTest(); }
  void TearDown() override { ResetThirdPartyBotsForTest(); }
};

TEST_F(BotTables, BuiltinRowsHaveTheirShape) {
  const auto bots = builtin::ThirdPartyBots();
  ASSERT_EQ(bots.size(), 2u);
  std::string usa, euro;
  for (const auto& [ip, label] : bots) {
    if (label == "MMH-USA") usa = ip;
    if (label == "MMH-Euro") euro = ip;
  }
  ASSERT_FALSE(usa.empty());
  ASSERT_FALSE(euro.empty());

  const auto& rewrite = IPRewrite();
  ASSERT_EQ(rewrite.size(), 19u);
  int onUsa = 0, onEuro = 0;
  // Key and value both have the form address:port, and a rewrite must keep the part behind the
  // colon. The value may hold just one colon. With 10 keys on one address and 9 on the other, all
  // 19 rows belong to the two built-in bots.
  for (const auto& [key, value] : rewrite) {
    const auto kc = key.find(':');
    const auto vc = value.find(':');
    ASSERT_NE(kc, std::string::npos) << key;
    ASSERT_NE(vc, std::string::npos) << value;
    EXPECT_EQ(value.find(':', vc + 1), std::string::npos) << value;
    EXPECT_EQ(key.substr(kc + 1), value.substr(vc + 1)) << key << " -> " << value;
    const std::string addr = key.substr(0, kc);
    onUsa += addr == usa;
    onEuro += addr == euro;
  }
  EXPECT_EQ(onUsa, 10);
  EXPECT_EQ(onEuro, 9);
  EXPECT_EQ(GetThirdPartyBot(usa), "MMH-USA");
  EXPECT_EQ(GetThirdPartyBot(euro), "MMH-Euro");
  EXPECT_EQ(GetThirdPartyBot("10.9.8.7"), "");
}

TEST_F(BotTables, LoaderKeepsOnlyLinesOfExactlyTwoParts) {
  const auto builtin = builtin::ThirdPartyBots();
  std::string usa, euro;
  for (const auto& [ip, label] : builtin) {
    if (label == "MMH-USA") usa = ip;
    if (label == "MMH-Euro") euro = ip;
  }
  LocalHttpServer srv;
  // An error status does not matter: every line with one space is a row.
  srv.Reply("/velbrook/orvalis_thirdpartymap.php",
            "203.0.113.5 Alpha\n"
            "203.0.113.6 Beta Gamma\n"   // three words
            "203.0.113.7 Trailing \n"    // trailing space
            "203.0.113.8 Windows\r\n"    // the carriage return stays
            "\n"                         // empty
            " 203.0.113.9 Lead\n"        // leading space
            "203.0.113.11  Two\n"        // two spaces
            "203.0.113.12\n"             // no space
            "203.0.113.13 \n"            // one trailing space: no empty label
            " Lone\n"                    // one leading space: no empty address
            + euro + " \n"               // nor does it wipe a built-in label
            + usa + " Replaced\n",
            500, "text/html");
  LogCapture logs;
  LoadThirdPartyBots(srv.URL());

  auto expected = builtin;
  expected["203.0.113.5"] = "Alpha";
  expected["203.0.113.8"] = "Windows\r";
  expected[usa] = "Replaced";
  EXPECT_EQ(ThirdPartyBotsForTest(), expected);
  EXPECT_EQ(GetThirdPartyBot("203.0.113.8"), "Windows\r");
  EXPECT_EQ(GetThirdPartyBot(usa), "Replaced");

  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[main] load third party bot: 203.0.113.5 -> Alpha",
                              "[main] load third party bot: 203.0.113.8 -> Windows\\x0d",  // the log escapes it
                              "[main] load third party bot: " + usa + " -> Replaced",
                          }));
  auto got = srv.RequestsTo("/velbrook/orvalis_thirdpartymap.php");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
}

// A failed download is silent: it must neither clear the table nor write a log line.
TEST_F(BotTables, UnreachableWebsiteLeavesExactlyTheBuiltinRows) {
  LogCapture logs;
  LoadThirdPartyBots(testing::UnreachableURL());
  EXPECT_EQ(ThirdPartyBotsForTest(), builtin::ThirdPartyBots());
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace orvalis
