#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "ui/assets.h"
#include "ui/files.h"
#include "ui/routes.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {
namespace {

const std::filesystem::path kRepo = std::filesystem::path(__FILE__).parent_path().parent_path();

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Probe {
  std::string a, b;
};
void to_json(Json& j, const Probe& p) { j = Json{{"zeta", p.a}, {"alpha", p.b}, {"n", 1}}; }

// The production routes plus a few that show how handlers see their input.
class UIServer : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
    std::string err;
    ASSERT_TRUE(server.Open(err)) << err;
    registerRoutes(server, session, ServiceURLs{"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"});
    server.Handle("/echo", [](const httplib::Request& req, httplib::Response& res) {
      RespondJSON(res, ErrorResponse{FormValue(req, "name")});
    });
    server.Handle("/probe", [](const httplib::Request& req, httplib::Response& res) {
      RespondJSON(res, Probe{FormValue(req, "a"), FormValue(req, "b")});
    });
    server.Handle("/ok", [](const httplib::Request&, httplib::Response& res) {
      RespondJSON(res, SuccessResponse{true});
    });
    server.Start([this](const std::string& why) {
      std::lock_guard lock(logMu);
      failure = why;
    });
    client = std::make_unique<httplib::Client>("127.0.0.1", server.Port());
    client->set_connection_timeout(5);
    client->set_read_timeout(10);
  }
  void TearDown() override {
    server.Stop();
    log::SetSinkForTest({});
    EXPECT_EQ(failure, "") << "serving failed";
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(server.Port()); }

  std::vector<std::string> refusals() {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (auto& l : logged)
      if (l.rfind("[ui] refused", 0) == 0) out.push_back(l);
    return out;
  }

  std::shared_ptr<Session> session = std::make_shared<Session>();
  LocalServer server;
  std::unique_ptr<httplib::Client> client;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::string failure;
};

TEST_F(UIServer, ServesEveryEmbeddedFileByteForByte) {
  const struct {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "static/index.html", "text/html"},
      {"/index.html", "static/index.html", "text/html"},
      {"/index.js", "static/index.js", "text/javascript"},
      {"/style.css", "static/style.css", "text/css"},
      {"/bootstrap.css", "node_modules/bootstrap/dist/css/bootstrap.min.css", "text/css"},
      {"/bootstrap.js", "node_modules/bootstrap/dist/js/bootstrap.min.js", "text/javascript"},
      {"/jquery.js", "node_modules/jquery/dist/jquery.min.js", "text/javascript"},
      {"/purify.js", "node_modules/dompurify/dist/purify.min.js", "text/javascript"},
      {"/./sub/../index.js", "static/index.js", "text/javascript"},
  };
  for (const auto& [path, file, type] : cases) {
    SCOPED_TRACE(path);
    for (const char* method : {"GET", "POST"}) {
      auto res = std::string(method) == "GET" ? client->Get(path) : client->Post(path, "", "text/plain");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << method;
      const std::string disk = readFile(kRepo / file);
      // Not EXPECT_EQ: a mismatch would print two whole libraries.
      EXPECT_TRUE(res->body == disk) << method << ": " << res->body.size() << " bytes served, " << disk.size()
                                     << " on disk (stale build?)";
      EXPECT_EQ(res->get_header_value("Content-Type").rfind(type, 0), 0u) << res->get_header_value("Content-Type");
    }
  }
}

TEST_F(UIServer, LibrariesAreTheNpmPackagesMinifiedFiles) {
  const struct {
    const char* path;
    std::size_t size;
  } cases[] = {{"/bootstrap.css", 121200}, {"/bootstrap.js", 37045}, {"/jquery.js", 97163}};
  for (const auto& [path, size] : cases) {
    auto res = client->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->body.size(), size) << path;
  }
}

TEST_F(UIServer, PathsWithoutARouteOrFileAreNotFound) {
  for (const char* path : {"/login/", "/echo/", "/echo/x", "/ECHO", "/nothing.png", "/static/index.js", "/static",
                           "/style.css.gz"}) {
    auto get = client->Get(path);
    auto post = client->Post(path, "name=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(get && post) << path;
    EXPECT_EQ(get->status, 404) << path;
    EXPECT_EQ(post->status, 404) << path;
  }
}

TEST_F(UIServer, JsonRepliesAreCompactInFieldOrderWithExactContentType) {
  const struct {
    const char* path;
    const char* body;
    const char* want;
  } cases[] = {
      {"/ok", "", R"({"success":true})"},
      {"/echo", "name=a%20b+c", R"({"error":"a b c"})"},
      {"/echo", "name=%22quote%22%0Aline", R"({"error":"\"quote\"\nline"})"},
      // Invalid UTF-8 from the outside still gives a reply.
      {"/echo", "name=%FF", "{\"error\":\"\xEF\xBF\xBD\"}"},
      {"/probe", "b=2&a=1", R"({"zeta":"1","alpha":"2","n":1})"},
  };
  for (const auto& [path, body, want] : cases) {
    SCOPED_TRACE(std::string(path) + " " + body);
    auto res = client->Post(path, body, "application/x-www-form-urlencoded; charset=UTF-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, want);
  }
}

TEST_F(UIServer, FormFieldsComeFromTheUrlEncodedPostBodyOnly) {
  const struct {
    const char* method;
    const char* target;
    const char* contentType;
    const char* body;
    const char* want;
  } cases[] = {
      {"POST", "/echo", "application/x-www-form-urlencoded", "name=body", "body"},
      {"POST", "/echo?name=query", "application/x-www-form-urlencoded", "", ""},
      {"POST", "/echo?name=query", "application/x-www-form-urlencoded", "name=body", "body"},
      {"POST", "/echo", "application/x-www-form-urlencoded", "name=first&name=second", "first"},
      {"POST", "/echo", "text/plain", "name=body", ""},
      {"GET", "/echo?name=query", nullptr, nullptr, ""},
  };
  for (const auto& [method, target, contentType, body, want] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target + " " + (body ? body : ""));
    auto res = std::string(method) == "GET" ? client->Get(target) : client->Post(target, body, contentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, (Json{{"error", want}}.dump()));
  }
}

TEST_F(UIServer, EveryMethodIsAnsweredLikePost) {
  for (const char* path : {"/ok", "/echo", "/probe", "/", "/jquery.js"}) {
    auto post = client->Post(path, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(post) << path;
    httplib::Result others[] = {client->Get(path), client->Put(path, "", "text/plain"), client->Delete(path)};
    for (const auto& other : others) {
      ASSERT_TRUE(other) << path;
      EXPECT_EQ(other->status, post->status) << path;
      EXPECT_EQ(other->body, post->body) << path;
      EXPECT_EQ(other->get_header_value("Content-Type"), post->get_header_value("Content-Type")) << path;
    }
  }
}

TEST_F(UIServer, RefusesForeignHostAndOrigin) {
  const std::string port = std::to_string(server.Port());
  const struct {
    std::string host;
    std::string origin;  // empty: none sent
    int status;
    std::string site = "";  // Sec-Fetch-Site; empty: none sent
  } cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "", 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"evil.example:" + port, "", 403},
      {"evil.example", "", 403},
      {"127.0.0.1", "", 403},
      {"127.0.0.1:1", "", 403},
      {"127.0.0.1:" + port + ".evil.example", "", 403},
      {"", "", 403},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"127.0.0.1:" + port, "null", 403},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:1", 403},
      // A plain GET from another site's image or link carries no Origin.
      {"127.0.0.1:" + port, "", 200, "same-origin"},
      {"127.0.0.1:" + port, "", 200, "none"},
      {"127.0.0.1:" + port, "", 403, "cross-site"},
      {"127.0.0.1:" + port, "", 403, "same-site"},
  };
  std::size_t refused = 0;
  for (const auto& [host, origin, status, site] : cases) {
    SCOPED_TRACE("Host=" + host + " Origin=" + origin + " Sec-Fetch-Site=" + site);
    httplib::Headers headers{{"Host", host}};
    if (!origin.empty()) headers.emplace("Origin", origin);
    if (!site.empty()) headers.emplace("Sec-Fetch-Site", site);
    for (const char* path : {"/ok", "/", "/nothing.png"}) {
      auto res = client->Post(path, headers, "", "application/x-www-form-urlencoded");
      ASSERT_TRUE(res);
      if (status == 403) {
        ++refused;
        EXPECT_EQ(res->status, 403) << path;
        EXPECT_EQ(res->body.find("success"), std::string::npos);
      } else {
        EXPECT_NE(res->status, 403) << path;
      }
    }
  }
  auto lines = refusals();
  EXPECT_EQ(lines.size(), refused);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("evil.example"), std::string::npos) << lines[0];
}

TEST_F(UIServer, SendsAntiFramingAndNoCorsHeaders) {
  httplib::Headers foreign{{"Host", "evil.example"}};
  auto ok = client->Get("/ok");
  auto missing = client->Get("/nothing.png");
  auto refused = client->Get("/ok", foreign);
  for (const auto* res : {&ok, &missing, &refused}) {
    ASSERT_TRUE(*res);
    SCOPED_TRACE((*res)->status);
    EXPECT_EQ((*res)->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ((*res)->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    for (const auto& [name, value] : (*res)->headers)
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
  }
}

TEST_F(UIServer, FilesAreModifiedAtProgramStart) {
  const std::string start = FormatHTTPDate(ProgramStartTime());
  auto plain = client->Get("/index.js");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Last-Modified"), start);

  const struct {
    std::string since;
    int status;
  } cases[] = {
      {start, 304},
      {FormatHTTPDate(ProgramStartTime() + 3600), 304},
      {FormatHTTPDate(ProgramStartTime() - 1), 200},
      {"not a date", 200},
  };
  for (const auto& [since, status] : cases) {
    auto res = client->Get("/index.js", httplib::Headers{{"If-Modified-Since", since}});
    ASSERT_TRUE(res) << since;
    EXPECT_EQ(res->status, status) << since;
    if (status == 304) {
      EXPECT_EQ(res->body, "");
    }
  }
}

TEST_F(UIServer, TwoServersSideBySideKeepTheirOwnPages) {
  LocalServer other;
  std::string err;
  ASSERT_TRUE(other.Open(err)) << err;
  registerFileRoutes(other);
  other.Start(nullptr);
  EXPECT_NE(other.Port(), server.Port());

  httplib::Client otherClient("127.0.0.1", other.Port());
  auto own = otherClient.Get("/");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  // A page of one instance can't post into the other.
  auto cross = otherClient.Post("/", httplib::Headers{{"Origin", "http://" + server.Address()}}, "", "text/plain");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  other.Stop();
}

TEST(ParseForm, DecodesFirstValuesAndSkipsBrokenPairs) {
  using Fields = std::map<std::string, std::string, std::less<>>;
  const struct {
    const char* body;
    Fields want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"user+name=J%C3%B6rg+M%2b", {{"user name", "J\xC3\xB6rg M+"}}},
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=%4&b=%", {}},
      {"%=1&c=3", {{"c", "3"}}},
      {"a=%00b", {{"a", std::string("\0b", 2)}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"a=%41%4a%4A", {{"a", "AJJ"}}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(ParseForm(body), want) << body;
}

TEST(Assets, LookUpFilesAndFolders) {
  std::string data, err;
  ASSERT_TRUE(assets::Asset("static/index.js", data, err)) << err;
  EXPECT_EQ(data, readFile(kRepo / "static/index.js"));
  ASSERT_TRUE(assets::Asset("static\\style.css", data, err)) << err;
  EXPECT_EQ(data, readFile(kRepo / "static/style.css"));
  for (const char* missing : {"static/nothing", "index.js", "static", "static/index.js/", "/static/index.js"})
    EXPECT_FALSE(assets::Asset(missing, data, err)) << missing;

  std::vector<std::string> names;
  ASSERT_TRUE(assets::AssetDir("static", names, err)) << err;
  for (const char* want : {"bootstrap.css", "bootstrap.js", "index.html", "index.js", "jquery.js", "style.css"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // Every listed entry is a file that unpacks.
  for (const auto& name : names) EXPECT_TRUE(assets::Asset("static/" + name, data, err)) << name << ": " << err;
  ASSERT_TRUE(assets::AssetDir("", names, err)) << err;
  EXPECT_EQ(names, std::vector<std::string>{"static"});
  for (const char* notFolder : {"static/index.js", "nothing", "stat"})
    EXPECT_FALSE(assets::AssetDir(notFolder, names, err)) << notFolder;
}

TEST(HTTPDate, RoundTripsAndRejectsOtherText) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sunday, 06-Nov-94 08:49:37 GMT"})
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
}

}  // namespace
}  // namespace orvalis::ui
