// The service web client against a local HTTP server: what it sends, what
// it hands back, its body cap and redirect rules, and the connection it
// keeps. Runs on both systems (libcurl, WinHTTP); the limits that need the
// stand-in's network faults and the HTTPS cases are in service_test.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/service_state.h"
#include "web/web_client.h"
#include "support/http_server.h"
#include "support/keeping_server.h"
#include "support/succeeded.h"

namespace orvalis {
namespace {

using testing::KeepingServer;
using testing::LocalHttpServer;

// ---- the web client --------------------------------------------------------

TEST(WebClient, PostsFormFieldsSortedAndQueryEscaped) {
  LocalHttpServer srv;
  srv.Reply("/qlx-login", "{}");
  // The fields are listed out of order on purpose, as the body must come out as key, password,
  // username. A space becomes "+", so a literal "+" has to become "%2B" to stay distinct, and the
  // two UTF-8 bytes of ü are escaped one by one.
  const web::Form form{{"username", "Tom Bo&b=1"}, {"password", "p+ss/w%rd ü"}, {"key", "-_.~*'"}};
  auto r = web::PostForm(srv.URL() + "/qlx-login", form);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "{}");

  auto got = srv.RequestsTo("/qlx-login");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].body,
            "key=-_.~%2A%27&password=p%2Bss%2Fw%25rd+%C3%BC&username=Tom+Bo%26b%3D1");
  // The fields travel in the body alone, so the password does not show up in the address.
  EXPECT_TRUE(got[0].query.empty());
}

TEST(WebClient, EncodesEmptyValuesAndEmptyForm) {
  // A field with an empty value keeps its name and "=", so the server can tell it from a field
  // that was not sent.
  EXPECT_EQ(web::EncodeForm({{"password", ""}, {"username", ""}}), "password=&username=");
  EXPECT_EQ(web::EncodeForm({}), "");
}

// Requests are the same bytes on both systems: neither client names itself.
TEST(WebClient, SendsNoUserAgent) {
  LocalHttpServer srv;
  srv.Reply("/x", "ok");
  ASSERT_TRUE(web::Get(srv.URL() + "/x").ok());
  ASSERT_TRUE(web::PostForm(srv.URL() + "/x", {{"a", "b"}}).ok());
  auto all = srv.Requests();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& q : all) EXPECT_EQ(q.headers.count("User-Agent"), 0u) << q.method;
}

TEST(WebClient, GetSendsNoBodyNorCookies) {
  LocalHttpServer srv;
  // The first answer sets a cookie and redirects; the client follows the
  // redirect but keeps no cookie jar.
  srv.Handle("/start", [](const httplib::Request&, httplib::Response& res) {
    // Both requests go to the same host, so a client with a cookie jar would send this cookie
    // along to /end.
    res.set_header("Set-Cookie", "sid=secret");
    res.set_redirect("/end");
  });
  srv.Reply("/end", "arrived");
  auto r = web::Get(srv.URL() + "/start");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "arrived");

  auto all = srv.Requests();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& q : all) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_TRUE(q.body.empty());
    EXPECT_EQ(q.headers.count("Cookie"), 0u) << q.path;
  }
}

TEST(WebClient, PassesTheBodyThroughWhateverTheStatus) {
  // The length is passed because the literal holds a zero byte: without it the string would stop
  // after "a" and the test would lose the bytes it is about.
  const std::string binary("a\0b\r\n\xff", 6);
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, "ok"}, {201, ""}, {404, "<html>not here</html>"}, {500, "internal\n"}, {503, binary},
  };
  LocalHttpServer srv;
  // Each round registers /x anew, so the requests that follow must see the new status and body. An
  // error status is no failure of the call: a 404 comes back as a good result holding its page.
  for (const auto& [status, body] : cases) {
    srv.Reply("/x", body, status);
    auto r = web::Get(srv.URL() + "/x");
    ASSERT_TRUE(r.ok()) << status << ": " << r.error();
    EXPECT_EQ(*r, body) << status;
    r = web::PostForm(srv.URL() + "/x", {{"a", "b"}});
    ASSERT_TRUE(r.ok()) << status << ": " << r.error();
    EXPECT_EQ(*r, body) << status;
  }
}

TEST(WebClient, UnreachableServerGivesErrorText) {
  const std::string url = testing::UnreachableURL() + "/games";
  for (bool post : {false, true}) {
    auto r = post ? web::PostForm(url, {{"a", "b"}}) : web::Get(url);
    ASSERT_FALSE(r.ok());
    // The text names the request, as callers quote it after their own prefix.
    EXPECT_EQ(r.error().rfind(std::string(post ? "Post" : "Get") + " \"" + url + "\": ", 0), 0u)
        << r.error();
    EXPECT_EQ(web::FailureOf(r), web::Failure::Unreachable) << r.error();
  }
}

// ---- what the client has seen of the service -------------------------------

TEST(ServiceState, EveryOriginCountsByItsLastAnswer) {
  web::ResetServiceState();
  EXPECT_FALSE(web::ServiceNow().known);
  const std::string website = "http://127.0.0.1:8471/velbrook/list.php";
  const std::string connect = "https://connect.example:443/games?x=1";
  const struct {
    const char* what;
    bool ok;
    const std::string* url;
    bool reachable;
    bool sinceMoves;
  } steps[] = {
      {"the first answer", true, &website, true, true},
      {"another origin fails", false, &connect, false, true},
      {"the first answers again", true, &website, false, false},
      {"the failed one fails again", false, &connect, false, false},
      {"the failed one answers", true, &connect, true, true},
  };
  std::chrono::system_clock::time_point since{};
  for (const auto& [what, ok, url, reachable, sinceMoves] : steps) {
    SCOPED_TRACE(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ok) web::NoteServiceOk(*url);
    else web::NoteServiceFailure(*url, web::Failure::Timeout, "Get \"" + *url + "\": timed out");
    const web::ServiceView v = web::ServiceNow();
    EXPECT_TRUE(v.known);
    EXPECT_EQ(v.reachable, reachable);
    EXPECT_EQ(v.since != since, sinceMoves);
    since = v.since;
  }
  const web::ServiceView v = web::ServiceNow();
  ASSERT_TRUE(v.lastError);
  EXPECT_EQ(v.lastError->kind, web::Failure::Timeout);
  EXPECT_NE(v.lastError->text.find("connect.example"), std::string::npos);
  EXPECT_GE(v.lastOk, v.lastError->at);
  EXPECT_EQ(v.listsAt, std::chrono::system_clock::time_point{});
  web::NoteListsFetched();
  EXPECT_NE(web::ServiceNow().listsAt, std::chrono::system_clock::time_point{});
  web::ResetServiceState();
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
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. What is captured by reference lives until after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each value is unique, such as "3-17", so an answer handed to the wrong thread is
        // noticed. Digits and "-" need no escaping, which lets the echoed body be compared as
        // plain text.
        const std::string v = std::to_string(t) + "-" + std::to_string(i);
        auto r = web::PostForm(srv.URL() + "/echo", {{"v", v}});
        if (!r.ok() || *r != "v=" + v) ++wrong;
      }
    });
  }
  // All threads must be done before the counts are read and before the server goes away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Eight threads with 20 calls each make 160 requests. A call that was silently sent twice would
  // raise the count.
  EXPECT_EQ(srv.RequestsTo("/echo").size(), static_cast<std::size_t>(kThreads * kCalls));
}

// A body that ends before the length its reply announced was cut off: that
// is a failure, never a shorter answer.
TEST(WebClient, ABodyCutShortOfItsLengthIsAFailure) {
  LocalHttpServer srv;
  srv.Handle("/cut", [](const httplib::Request&, httplib::Response& res) {
    // The reply announces 1000 bytes. The first call writes ten, and the next one, at offset 10,
    // returns false, which ends the reply with 990 bytes still owed.
    res.set_content_provider(1000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      return offset == 0 && sink.write("0123456789", 10);
    });
  });
  auto r = web::Get(srv.URL() + "/cut");
  EXPECT_FALSE(r.ok()) << Outcome(r);
}

TEST(WebClientLimits, BodyCapIsExact) {
  LocalHttpServer srv;
  srv.Reply("/at", std::string(4096, 'a'));
  srv.Reply("/over", std::string(4097, 'a'));
  web::Limits small;
  small.maxBody = 4096;
  auto at = web::Get(srv.URL() + "/at", small);
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at->size(), 4096u);
  auto over = web::Get(srv.URL() + "/over", small);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find(web::kReplyTooLarge), std::string::npos) << over.error();
  EXPECT_EQ(web::FailureOf(over), web::Failure::NotService);
  EXPECT_EQ(web::FailureOf(at), web::Failure::None);
}

TEST(WebClientRedirects, OnlyToHttpAndHttps) {
  LocalHttpServer srv;
  const struct {
    const char* target;
    bool followed;
  } cases[] = {
      {"/end", true},
      {"ftp://127.0.0.1/list", false},
      {"file:///etc/hostname", false},
      {"gopher://127.0.0.1/", false},
      {"dict://127.0.0.1:2628/d:x", false},
  };
  srv.Reply("/end", "arrived");
  for (const auto& [target, followed] : cases) {
    SCOPED_TRACE(target);
    // The target is copied into a string the handler owns. The init capture is also needed because
    // C++17 does not let a lambda capture a structured binding by name.
    srv.Handle("/start", [target = std::string(target)](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(target);
    });
    // A refused target must make the call fail. Handing back the body of the redirect reply itself
    // would count as success and be caught here.
    auto r = web::Get(srv.URL() + "/start");
    EXPECT_EQ(r.ok(), followed) << Outcome(r);
    if (followed) {
      EXPECT_EQ(*r, "arrived");
    }
  }
}

TEST(WebClientRedirects, LocationsMethodsAndTheLimit) {
  LocalHttpServer srv;
  srv.Handle("/method", [](const httplib::Request& req, httplib::Response& res) {
    // The answer shows what arrived after the redirect. A GET without a body reads "GET " with the
    // space at its end, which the table below relies on.
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  const auto redirect = [&srv](const std::string& from, const std::string& to, int status) {
    // The path and status are copied into the handler because it runs long after this call has
    // returned, when references to the parameters would dangle.
    srv.Handle(from, [to, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); });
  };
  // A relative target resolves against the folder of the request, so this leads to /dir/method.
  // That path has its own answer, as a wrong turn to /method would otherwise go unseen.
  redirect("/dir/relative", "method", 302);
  redirect("/absolute-path", "/method", 301);
  // A target that starts with "//" names host and port but takes its scheme from the request.
  redirect("/no-scheme", "//127.0.0.1:" + std::to_string(srv.Port()) + "/method", 302);
  for (int status : {301, 302, 303, 307, 308}) redirect("/s" + std::to_string(status), "/method", status);
  redirect("/loop", "/loop", 302);
  srv.Reply("/dir/method", "in the folder");

  const struct {
    std::string path;
    bool post;
    std::optional<std::string> answer;  // none: the request fails
  } cases[] = {
      {"/dir/relative", false, "in the folder"},
      {"/absolute-path", false, "GET "},
      {"/no-scheme", false, "GET "},
      // A POST goes on as a GET after 301, 302 and 303, and as itself after
      // 307 and 308.
      {"/s301", true, "GET "},
      {"/s302", true, "GET "},
      {"/s303", true, "GET "},
      {"/s307", true, "POST a=b"},
      {"/s308", true, "POST a=b"},
      {"/loop", false, std::nullopt},
  };
  for (const auto& [path, post, answer] : cases) {
    SCOPED_TRACE(path);
    auto r = post ? web::PostForm(srv.URL() + path, {{"a", "b"}}) : web::Get(srv.URL() + path);
    // This stops the test when the outcomes differ, so the result is read below only if the call
    // succeeded.
    ASSERT_EQ(r.ok(), answer.has_value()) << Outcome(r);
    if (answer) {
      EXPECT_EQ(*r, *answer);
    }
  }
  // The loop is given up after ten redirects.
  EXPECT_EQ(srv.RequestsTo("/loop").size(), 11u);
}

// The form of a POST, a password in it, never leaves the scheme, host and
// port it was sent to: whatever the redirect's status, a hop elsewhere is
// an error and nothing arrives there. A GET is followed as before.
TEST(WebClientRedirects, PostStaysWhereItWasSent) {
  LocalHttpServer srv, elsewhere;
  srv.Handle("/method", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  elsewhere.Handle("/catch", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("caught " + req.method + " " + req.body, "text/plain");
  });
  const std::string here = "127.0.0.1:" + std::to_string(srv.Port());
  const std::string there = "127.0.0.1:" + std::to_string(elsewhere.Port());
  const struct {
    const char* name;
    bool post;
    int status;
    std::string location;
    std::optional<std::string> answer;  // none: the request fails with the refusal
  } cases[] = {
      {"307 to another port", true, 307, "http://" + there + "/catch", std::nullopt},
      {"308 to another port", true, 308, "http://" + there + "/catch", std::nullopt},
      {"302 to another port", true, 302, "http://" + there + "/catch", std::nullopt},
      {"303 to another port", true, 303, "http://" + there + "/catch", std::nullopt},
      {"307 to https on the same port", true, 307, "https://" + here + "/method", std::nullopt},
      {"307 to the same origin", true, 307, "http://" + here + "/method", "POST password=secret"},
      {"307 to the same origin in capitals", true, 307, "HTTP://" + here + "/method", "POST password=secret"},
      {"307 to a path", true, 307, "/method", "POST password=secret"},
      {"302 to the same origin", true, 302, "/method", "GET "},
      {"a GET's 307 elsewhere", false, 307, "http://" + there + "/catch", "caught GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Handle("/login", [&c](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(c.location, c.status);
    });
    auto r = c.post ? web::PostForm(srv.URL() + "/login", {{"password", "secret"}}) : web::Get(srv.URL() + "/login");
    ASSERT_EQ(r.ok(), c.answer.has_value()) << Outcome(r);
    if (c.answer) {
      EXPECT_EQ(*r, *c.answer);
    } else {
      EXPECT_NE(r.error().find("redirect of a POST to another origin refused"), std::string::npos) << r.error();
    }
  }
  for (const auto& q : elsewhere.Requests()) {
    EXPECT_EQ(q.body.find("secret"), std::string::npos) << "the form arrived elsewhere: " << q.method << " " << q.body;
    EXPECT_EQ(q.method, "GET");
  }
  EXPECT_EQ(elsewhere.RequestsTo("/catch").size(), 1u) << "only the GET went elsewhere";
}

// ---- conditional requests for lists ------------------------------------------

// A list as a service keeps it: its body, and the validators it sends (each
// may be off). It answers 304 when a request's validators are the current
// ones, If-None-Match deciding alone where it is sent.
class ListService {
 public:
  ListService(LocalHttpServer& srv, bool etags, bool dates) : etags_(etags), dates_(dates) {
    srv.Handle("/list", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string tag = "\"v" + std::to_string(version_) + "\"";
      // Seconds apart, so that every version has a date of its own.
      const std::string date = "Wed, 16 Dec 2026 19:00:0" + std::to_string(version_) + " GMT";
      if (etags_) res.set_header("ETag", tag);
      if (dates_) res.set_header("Last-Modified", date);
      const bool same = req.has_header("If-None-Match") ? etags_ && req.get_header_value("If-None-Match") == tag
                                                        : dates_ && req.get_header_value("If-Modified-Since") == date;
      if (same) {
        res.status = 304;
        return;
      }
      res.set_content(body_, "application/json");
    });
  }

  void Change(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    ++version_;
  }

 private:
  std::mutex mu_;
  const bool etags_, dates_;
  std::string body_ = R"(["f730"])";
  int version_ = 1;
};

std::string header(const testing::RecordedRequest& q, const char* name) {
  auto it = q.headers.find(name);
  return it == q.headers.end() ? std::string("(none)") : it->second;
}

TEST(WebClientConditional, A304KeepsTheLastBodyAndAChangeBringsTheNew) {
  const struct {
    const char* name;
    bool etags, dates;
  } cases[] = {{"ETag", true, false}, {"Last-Modified", false, true}, {"both", true, true}};
  for (const auto& [name, etags, dates] : cases) {
    SCOPED_TRACE(name);
    LocalHttpServer srv;
    ListService list(srv, etags, dates);
    web::KeptList kept;
    const std::string url = srv.URL() + "/list";
    const auto get = [&] {
      auto r = kept.Get(url);
      return r.ok() && *r ? **r : "failed: " + (r.ok() ? std::string("no body") : r.error());
    };

    EXPECT_EQ(get(), R"(["f730"])");
    EXPECT_EQ(get(), R"(["f730"])") << "a 304 gives the last body";
    EXPECT_EQ(get(), R"(["f730"])");
    list.Change(R"(["f731", "f732"])");
    EXPECT_EQ(get(), R"(["f731", "f732"])");
    EXPECT_EQ(get(), R"(["f731", "f732"])");

    const auto got = srv.RequestsTo("/list");
    ASSERT_EQ(got.size(), 5u);
    const std::string v1Tag = etags ? "\"v1\"" : "(none)", v2Tag = etags ? "\"v2\"" : "(none)";
    const std::string v1Date = dates ? "Wed, 16 Dec 2026 19:00:01 GMT" : "(none)";
    const std::string v2Date = dates ? "Wed, 16 Dec 2026 19:00:02 GMT" : "(none)";
    const std::string sent[][2] = {
        {"(none)", "(none)"}, {v1Tag, v1Date}, {v1Tag, v1Date}, {v1Tag, v1Date}, {v2Tag, v2Date}};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(header(got[i], "If-None-Match"), sent[i][0]) << "request " << i;
      EXPECT_EQ(header(got[i], "If-Modified-Since"), sent[i][1]) << "request " << i;
    }
  }
}

TEST(WebClientConditional, WithoutValidatorsEveryRequestIsPlain) {
  LocalHttpServer srv;
  ListService list(srv, false, false);
  web::KeptList kept;
  for (const char* body : {"[]", "[]", R"(["f730"])"}) {
    list.Change(body);
    auto r = kept.Get(srv.URL() + "/list");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(**r, body);
  }
  for (const auto& q : srv.RequestsTo("/list")) {
    EXPECT_EQ(q.headers.count("If-None-Match") + q.headers.count("If-Modified-Since"), 0u);
  }

  // A 304 that answers no validators is no exception: its (empty) body is
  // the answer, as with any other status.
  srv.Reply("/bare304", "", 304);
  auto bare = web::GetConditional(srv.URL() + "/bare304", {});
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->notModified);
  EXPECT_EQ(bare->body, "");
  auto keptBare = kept.Get(srv.URL() + "/bare304");
  ASSERT_TRUE(keptBare.ok()) << keptBare.error();
  EXPECT_EQ(**keptBare, "");
}

TEST(WebClientConditional, ValidatorsBelongToTheirListAndOnlyUsableOnesAreKept) {
  LocalHttpServer srv;
  ListService list(srv, true, false);
  srv.Reply("/other", "other body");
  // A validator too long to send back with every request is not kept.
  srv.Handle("/long-tag", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"" + std::string(2000, 'x') + "\"");
    res.set_content("long", "text/plain");
  });
  web::KeptList kept;
  ASSERT_TRUE(kept.Get(srv.URL() + "/list").ok());
  // Another address starts afresh: the list's tag is not sent there.
  auto other = kept.Get(srv.URL() + "/other");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(**other, "other body");
  EXPECT_EQ(header(srv.RequestsTo("/other")[0], "If-None-Match"), "(none)");
  ASSERT_TRUE(kept.Get(srv.URL() + "/long-tag").ok());
  ASSERT_TRUE(kept.Get(srv.URL() + "/long-tag").ok());
  EXPECT_EQ(header(srv.RequestsTo("/long-tag")[1], "If-None-Match"), "(none)");

  // A failed request keeps what was kept.
  web::KeptList again;
  ASSERT_TRUE(again.Get(srv.URL() + "/list").ok());
  srv.Handle("/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  });
  EXPECT_FALSE(again.Get(srv.URL() + "/list").ok());
  ListService back(srv, true, false);
  auto r = again.Get(srv.URL() + "/list");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, R"(["f730"])");
  const auto got = srv.RequestsTo("/list");
  EXPECT_EQ(header(got.back(), "If-None-Match"), "\"v1\"");
}

TEST(WebClientConnections, KeptAndSharedAcrossThreads) {
  // The server is declared first so that it outlives the wrapper built on it, since locals are
  // destroyed in reverse order.
  httplib::Server server;
  KeepingServer srv(server);
  expectOneConnectionForSequentialRequests("http://127.0.0.1:" + std::to_string(srv.Port()), srv);
}

}  // namespace
}  // namespace orvalis
