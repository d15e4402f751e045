#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "web/bot_tables.h"
#include "web/builtin_tables.h"
#include "web/web_client.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace orvalis {
namespace {

using testing::LocalHttpServer;
using testing::LogCapture;

// ---- the web client --------------------------------------------------------

TEST(WebClient, PostsFormFieldsSortedAndQueryEscaped) {
  LocalHttpServer srv;
  srv.Reply("/qlx-login", "{}");
  const web::Form form{{"username", "Tom Bo&b=1"}, {"password", "p+ss/w%rd ü"}, {"key", "-_.~*'"}};
  web::Response r = web::PostForm(srv.URL() + "/qlx-login", form);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "{}");

  auto got = srv.RequestsTo("/qlx-login");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].body,
            "key=-_.~%2A%27&password=p%2Bss%2Fw%25rd+%C3%BC&username=Tom+Bo%26b%3D1");
  EXPECT_TRUE(got[0].query.empty());
}

TEST(WebClient, EncodesEmptyValuesAndEmptyForm) {
  EXPECT_EQ(web::EncodeForm({{"password", ""}, {"username", ""}}), "password=&username=");
  EXPECT_EQ(web::EncodeForm({}), "");
}

TEST(WebClient, GetSendsNoBodyNorCookies) {
  LocalHttpServer srv;
  // The first answer sets a cookie and redirects; the client follows the
  // redirect but keeps no cookie jar.
  srv.Handle("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=secret");
    res.set_redirect("/end");
  });
  srv.Reply("/end", "arrived");
  web::Response r = web::Get(srv.URL() + "/start");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "arrived");

  auto all = srv.Requests();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& q : all) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_TRUE(q.body.empty());
    EXPECT_EQ(q.headers.count("Cookie"), 0u) << q.path;
  }
}

TEST(WebClient, PassesTheBodyThroughWhateverTheStatus) {
  const std::string binary("a\0b\r\n\xff", 6);
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, "ok"}, {201, ""}, {404, "<html>not here</html>"}, {500, "internal\n"}, {503, binary},
  };
  LocalHttpServer srv;
  for (const auto& [status, body] : cases) {
    srv.Reply("/x", body, status);
    web::Response r = web::Get(srv.URL() + "/x");
    EXPECT_TRUE(r.ok()) << status << ": " << r.error;
    EXPECT_EQ(r.body, body) << status;
    r = web::PostForm(srv.URL() + "/x", {{"a", "b"}});
    EXPECT_TRUE(r.ok()) << status << ": " << r.error;
    EXPECT_EQ(r.body, body) << status;
  }
}

TEST(WebClient, UnreachableServerGivesErrorText) {
  const std::string url = testing::UnreachableURL() + "/games";
  for (bool post : {false, true}) {
    web::Response r = post ? web::PostForm(url, {{"a", "b"}}) : web::Get(url);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.body.empty());
    // The text names the request, as callers quote it after their own prefix.
    EXPECT_EQ(r.error.rfind(std::string(post ? "Post" : "Get") + " \"" + url + "\": ", 0), 0u)
        << r.error;
  }
}

TEST(WebClient, ManyThreadsAtOnce) {
  LocalHttpServer srv;
  srv.Handle("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string v = std::to_string(t) + "-" + std::to_string(i);
        web::Response r = web::PostForm(srv.URL() + "/echo", {{"v", v}});
        if (!r.ok() || r.body != "v=" + v) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(srv.RequestsTo("/echo").size(), static_cast<std::size_t>(kThreads * kCalls));
}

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
  std::string usa;
  for (const auto& [ip, label] : builtin) {
    if (label == "MMH-USA") usa = ip;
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
                              "[main] load third party bot: 203.0.113.8 -> Windows\r",
                              "[main] load third party bot: " + usa + " -> Replaced",
                          }));
  auto got = srv.RequestsTo("/velbrook/orvalis_thirdpartymap.php");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
}

TEST_F(BotTables, UnreachableWebsiteLeavesExactlyTheBuiltinRows) {
  LogCapture logs;
  LoadThirdPartyBots(testing::UnreachableURL());
  EXPECT_EQ(ThirdPartyBotsForTest(), builtin::ThirdPartyBots());
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace orvalis
