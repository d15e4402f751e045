#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/sanitizers.h"
#include "platform/socket_ops.h"
#include "ui/assets.h"
#include "ui/files.h"
#include "ui/routes.h"
#include "ui/server.h"
#include "ui/session.h"
#include "ui/status_routes.h"

namespace orvalis::ui {
namespace {

// Goes up two levels from this source file, so /src/tests/ui_server_test.cpp gives /src. The tests
// that use it need the source tree to be where it was at compile time.
const std::filesystem::path kRepo = std::filesystem::path(__FILE__).parent_path().parent_path();

// A file that can't be opened is recorded as a failure but doesn't end the test; the caller then
// gets an empty string. Binary mode keeps the bytes unchanged for the comparisons.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A reply as it came over the wire.
struct RawReply {
  // Stays 0 when no complete header block came or the status line is too short, so a check for a
  // real status fails.
  int status = 0;
  // Holds repeated names side by side and finds a name whatever its case.
  httplib::Headers headers;
  std::string body;
};

// The caller owns the returned descriptor. The checks here are not fatal, so a descriptor comes
// back even when the connect failed.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  // Ends a receive after ten seconds, so the read loop in exchangeOn can't hang on a server that
  // keeps the connection open.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Sends one request on fd exactly as given (nothing added, unlike
// httplib's client, which asks for compressed replies on its own) and reads
// the reply up to the server's close.
RawReply exchangeOn(int fd, const std::string& request) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the whole test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[65536];
  // Stops at 0, the server's close, and also at -1, an error or the receive timeout. The request
  // should therefore ask for Connection: close, or the loop waits for the timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  RawReply reply;
  auto end = all.find("\r\n\r\n");
  // Without the blank line that ends the headers, the reply keeps its defaults: status 0, no
  // headers, no body.
  if (end == std::string::npos) return reply;
  reply.body = all.substr(end + 4);
  // The view ends before the blank line, so the last header has no CRLF after it; find then gives
  // npos and substr takes the rest.
  std::string_view head(all.data(), end);
  auto line = head.substr(0, head.find("\r\n"));
  // In "HTTP/1.1 200 OK" the code stands at characters 9 to 11, so a line needs at least 12
  // characters to hold one.
  if (line.size() >= 12) reply.status = std::stoi(std::string(line.substr(9, 3)));
  // Each round first drops the line before it, beginning with the status line. Because that
  // happens at the top, the continue for a line without a colon still moves forward.
  while (head.find("\r\n") != std::string_view::npos) {
    head.remove_prefix(head.find("\r\n") + 2);
    auto field = head.substr(0, head.find("\r\n"));
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace(std::string(field.substr(0, colon)), std::string(value));
  }
  return reply;
}

// Each line in extraHeaders must bring its own CRLF, because the blank line that ends the request
// is added straight after it.
RawReply rawGet(std::uint16_t port, const std::string& path, const std::string& extraHeaders = "") {
  return exchangeOn(connectTo(port), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nConnection: close\r\n" + extraHeaders + "\r\n");
}

// An absent header and an empty one both give an empty string, so comparing with "" doesn't tell
// them apart.
std::string header(const RawReply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string{} : it->second;
}

struct Probe {
  std::string a, b;
};
// nlohmann's library finds this by argument-dependent lookup. The keys are out of alphabetical
// order: a JSON type that sorts them would write alpha, n, zeta and fail the field order test.
void to_json(Json& j, const Probe& p) { j = Json{{"zeta", p.a}, {"alpha", p.b}, {"n", 1}}; }

// The production routes plus a few that show how handlers see their input.
class UIServer : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
    auto opened = server.Open();
    ASSERT_TRUE(opened) << opened.error();
    server.SetKey(key());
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
  // The page's key the server asks for; none here.
  virtual std::string key() const { return ""; }

  // Returns copies made under the lock, so callers can look through them while the server goes on
  // logging. The caller must not hold logMu already.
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
  // Members are destroyed in reverse order, so this mutex and the two strings' holders below go
  // before the server does. TearDown has to stop the server and remove the sink while they still
  // exist.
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
      // httplib's client asks for gzip by itself and unpacks the reply, so the body compared below
      // is the unpacked file.
      auto res = std::string(method) == "GET" ? client->Get(path) : client->Post(path, "", "text/plain");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << method;
      const std::string disk = readFile(kRepo / file);
      // Not EXPECT_EQ: a mismatch would print two whole libraries.
      EXPECT_TRUE(res->body == disk) << method << ": " << res->body.size() << " bytes served, " << disk.size()
                                     << " on disk (stale build?)";
      // rfind with position 0 matches only at the start, so a type followed by a charset parameter
      // passes too.
      EXPECT_EQ(res->get_header_value("Content-Type").rfind(type, 0), 0u) << res->get_header_value("Content-Type");
    }
  }
}

// Comparing with the files on disk would still pass after a package changed and the program was
// rebuilt. These fixed byte counts would not, so a package update needs new numbers here.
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

// Routes match exactly: a trailing slash, a further segment or another letter case is a different
// path. The static/ prefix belongs to the embedded names and not to the addresses, so /index.js is
// served and /static/index.js is not.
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

// Traces decoding and encoding together: "a%20b+c" becomes "a b c", since both %20 and + mean a
// space, while %22 and %0A decode to a quote and a newline that JSON must escape again.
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
    // The charset parameter must not keep the body from being recognised as a form.
    auto res = client->Post(path, body, "application/x-www-form-urlencoded; charset=UTF-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Compared whole, so even an added charset parameter would fail.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, want);
  }
}

// A query string gives no field, neither alone nor beside a body, and a body of another content
// type isn't parsed. Of two equal names the first wins.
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
    // The GET row has a null body, and adding a null pointer to a std::string is undefined, hence
    // the test before it.
    SCOPED_TRACE(std::string(method) + " " + target + " " + (body ? body : ""));
    auto res = std::string(method) == "GET" ? client->Get(target) : client->Post(target, body, contentType);
    ASSERT_TRUE(res);
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces.
    EXPECT_EQ(res->body, (Json{{"error", want}}.dump()));
  }
}

// The POST reply is the yardstick: GET, PUT and DELETE must match it in status, body and content
// type, for handlers and embedded files alike.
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
  // The first few whole; the rest, within the summary's interval, held.
  auto lines = refusals();
  EXPECT_EQ(lines.size(), std::min<std::size_t>(refused, log::Throttled::kFirstLines));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("evil.example"), std::string::npos) << lines[0];
}

TEST_F(UIServer, EveryReplyCarriesThePagePolicyAndNoCorsHeaders) {
  httplib::Headers foreign{{"Host", "evil.example"}};
  const struct {
    const char* what;
    httplib::Result res;
  } cases[] = {
      {"page", client->Get("/")},
      {"script", client->Get("/index.js")},
      {"json", client->Post("/ok", "", "application/x-www-form-urlencoded")},
      {"missing", client->Get("/nothing.png")},
      {"refused", client->Get("/ok", foreign)},
      {"not modified", client->Get("/", httplib::Headers{{"If-Modified-Since", FormatHTTPDate(ProgramStartTime())}})},
      // The service is unreachable here: the JSON error reply.
      {"slots", client->Post("/gameinfo", "gameid=1", "application/x-www-form-urlencoded")},
  };
  for (const auto& [what, res] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), server.Policy());
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    for (const auto& [name, value] : res->headers)
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
  }
  // The refusals written before a request is parsed carry the same.
  const std::string host = "Host: " + hostHeader() + "\r\nConnection: close\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } raw[] = {
      {"head too large", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
      {"body too large", "POST /ok HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n", 413},
      {"chunked", "POST /ok HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411},
  };
  for (const auto& [what, request, status] : raw) {
    SCOPED_TRACE(what);
    const RawReply reply = exchangeOn(connectTo(server.Port()), request);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(header(reply, "Content-Security-Policy"), server.Policy());
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(header(reply, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(reply, "X-Frame-Options"), "DENY");
  }
  // Only the page's own scripts; nothing inline, no eval, no plug-ins, no
  // base to move relative addresses, no framing; images from the page and
  // the service alone.
  const std::string policy = server.Policy();
  for (const char* part : {"script-src 'self';", "object-src 'none';", "base-uri 'none';", "frame-ancestors 'none'",
                           "img-src 'self' data: http://127.0.0.1:1;"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  for (const char* loose : {"unsafe-inline", "unsafe-eval", "*", " http: ", " https: ", " http:;", " https:;"})
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose;

  // The website's markup, should it ever be opened as a document, is
  // sandboxed on top of the page's policy.
  auto slots = client->Post("/gameinfo", "gameid=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->get_header_value_count("Content-Security-Policy"), 2u);
  std::vector<std::string> policies{slots->get_header_value("Content-Security-Policy", 0),
                                    slots->get_header_value("Content-Security-Policy", 1)};
  EXPECT_NE(std::find(policies.begin(), policies.end(), "sandbox"), policies.end());
  EXPECT_NE(std::find(policies.begin(), policies.end(), server.Policy()), policies.end());
}

TEST(ContentPolicy, ImagesComeFromTheServiceOriginsOnly) {
  const struct {
    const char* url;
    const char* origin;  // "" for none
  } cases[] = {
      {"https://zorvik.example", "https://zorvik.example"},
      {"https://zorvik.example/api/v1?x=1#y", "https://zorvik.example"},
      {"HTTP://Games.Example:8080/list", "http://games.example:8080"},
      {"http://127.0.0.1:8471", "http://127.0.0.1:8471"},
      {"http://[::1]:8471/", "http://[::1]:8471"},
      {"https://user@evil.example/", ""},
      {"https://zorvik.example; script-src *", ""},
      {"https://zorvik.example,evil.example", ""},
      {"https:///path", ""},
      {"ftp://zorvik.example", ""},
      {"javascript:alert(1)", ""},
      {"zorvik.example", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(OriginOf(url), origin) << url;

  // The three base URLs, one origin once; what is no origin adds nothing.
  LocalServer server;
  server.AllowImagesFrom({"https://zorvik.example/", "https://zorvik.example/connect", "https://user@evil.example"});
  EXPECT_EQ(server.Policy(), ContentSecurityPolicy({"https://zorvik.example"}));
  EXPECT_NE(server.Policy().find("; img-src 'self' data: https://zorvik.example; "), std::string::npos)
      << server.Policy();
}

// Covers how the header is read: names ignore case, a weight of 0 refuses, an explicit gzip;q=0
// outweighs a *, and a longer word such as gzipped doesn't count as gzip.
TEST_F(UIServer, EmbeddedFilesGoOutAsStoredGzipToClientsThatTakeIt) {
  const struct {
    const char* acceptEncoding;  // nullptr: header not sent
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true},  // what browsers send
      {"gzip", true},
      {"GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {nullptr, false},
      {"", false},
      {"identity", false},
      {"deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"*, gzip;q=0", false},
      {"*;q=0", false},
      {"gzipped", false},
  };
  // Without entries the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(assets_data::entries().empty());
  for (const auto& entry : assets_data::entries()) {
    // Turns an embedded name into its address: static/index.js loses its first seven characters
    // and becomes /index.js. This needs each name to start with static/.
    const std::string path = "/" + std::string(entry.name.substr(std::string_view("static/").size()));
    auto asset = assets::Asset(entry.name);
    ASSERT_TRUE(asset) << asset.error();
    const std::string& unpacked = *asset;
    const std::string stored(reinterpret_cast<const char*>(entry.gzipped.data()), entry.gzipped.size());
    for (const auto& [accept, gzip] : cases) {
      SCOPED_TRACE(path + " Accept-Encoding: " + (accept ? accept : "(none)"));
      // A null pointer leaves the header out, while "" sends it with an empty value; the table has
      // a row for each.
      auto reply = rawGet(server.Port(), path, accept ? "Accept-Encoding: " + std::string(accept) + "\r\n" : "");
      EXPECT_EQ(reply.status, 200);
      // Expected on unpacked replies too, so a cache keeps the two forms apart and doesn't hand
      // gzip to a client that refused it.
      EXPECT_EQ(header(reply, "Vary"), "Accept-Encoding");
      EXPECT_EQ(header(reply, "Content-Length"), std::to_string(reply.body.size()));
      EXPECT_EQ(header(reply, "Content-Encoding"), gzip ? "gzip" : "");
      // The gzip body must equal the embedded bytes themselves, which a reply compressed anew
      // could fail to do.
      EXPECT_TRUE(reply.body == (gzip ? stored : unpacked)) << reply.body.size() << " bytes";
    }
  }
  // A conditional request still ends at 304, whatever the encoding.
  auto again = rawGet(server.Port(), "/index.js",
                      "Accept-Encoding: gzip\r\nIf-Modified-Since: " + FormatHTTPDate(ProgramStartTime()) + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(UIServer, OutsideTextIsLoggedAsOneLine) {
  // A typed user name that tries to forge a second log line and to move the
  // terminal's cursor.
  auto res = client->Post("/login", "username=eve%0A2026%2F01%2F01+00%3A00%3A00+%5Bui%5D+logged+in+as+admin%1B%5B1A&password=x",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  std::lock_guard lock(logMu);
  std::vector<std::string> attempts;
  for (const auto& l : logged) {
    EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos) << l;
    // Were the newline written raw, a sink that splits text into lines would show the forged entry
    // as one of its own.
    EXPECT_NE(l.rfind("[ui] logged in", 0), 0u) << l;
    if (l.rfind("[ui] got login attempt", 0) == 0) attempts.push_back(l);
  }
  // The newline and the escape character appear as the visible text \x0a and \x1b; the printable
  // rest of the name stays as typed.
  EXPECT_EQ(attempts, std::vector<std::string>{
                          "[ui] got login attempt (eve\\x0a2026/01/01 00:00:00 [ui] logged in as admin\\x1b[1A)"});
}

TEST_F(UIServer, FilesAreModifiedAtProgramStart) {
  const std::string start = FormatHTTPDate(ProgramStartTime());
  auto plain = client->Get("/index.js");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Last-Modified"), start);

  // The date sent is compared with the start in whole seconds: the same or a later time gives 304,
  // one second earlier gives the full file. A date that can't be parsed is ignored, not answered
  // with an error.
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
  auto opened = other.Open();
  ASSERT_TRUE(opened) << opened.error();
  // File routes are enough here, because the Origin check answers before any handler is needed.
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
  // The Origin is valid for the first server, but its port isn't the one this request went to.
  EXPECT_EQ(cross->status, 403);
  other.Stop();
}

// The server as the program runs it: with the page's key.
class KeyedUIServer : public UIServer {
 protected:
  std::string key() const override { return "0123456789abcdef0123456789abcdef"; }
};

TEST_F(KeyedUIServer, EveryRouteAsksForTheKeyButThePageFiles) {
  const std::string right = "X-Orvalis-Key: " + key() + "\r\n";
  const struct {
    const char* what;
    std::string path;
    std::string headers;
    int status;
  } cases[] = {
      {"no key", "/ok", "", 403},
      {"another key", "/ok", "X-Orvalis-Key: 0123456789abcdef0123456789abcdee\r\n", 403},
      {"a part of the key", "/ok", "X-Orvalis-Key: 0123456789abcdef\r\n", 403},
      {"the key and more", "/ok", "X-Orvalis-Key: " + key() + "0\r\n", 403},
      {"an empty key", "/ok", "X-Orvalis-Key: \r\n", 403},
      {"the key twice", "/ok", right + right, 403},
      {"the key in the query", "/ok?key=" + key(), "", 403},
      {"the key as a cookie", "/ok", "Cookie: key=" + key() + "\r\n", 403},
      {"the key", "/ok", right, 200},
      {"the key, header in lower case", "/ok", "x-orvalis-key: " + key() + "\r\n", 200},
      {"a route of the program", "/get-config", "", 403},
      {"the page", "/", "", 200},
      {"a script of the page", "/index.js", "", 200},
      {"a style of the page", "/style.css", "", 200},
      {"no such file", "/nothing.png", "", 404},
  };
  std::size_t refused = 0;
  for (const auto& [what, path, headers, status] : cases) {
    SCOPED_TRACE(what);
    auto reply = rawGet(server.Port(), path, headers);
    EXPECT_EQ(reply.status, status);
    if (status == 403) {
      ++refused;
      EXPECT_EQ(reply.body, "Forbidden\n");
    }
  }
  auto lines = refusals();
  ASSERT_EQ(lines.size(), std::min<std::size_t>(refused, log::Throttled::kFirstLines));
  EXPECT_EQ(lines[0], "[ui] refused GET /ok: no key");
  EXPECT_EQ(lines[1], "[ui] refused GET /ok: wrong key");
  std::lock_guard lock(logMu);
  for (const auto& l : logged) EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
}

// What arrives on fd until the server closes it (or 5 s pass).
std::string readToClose(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST_F(KeyedUIServer, ARouteRefusesFromTheHeadAloneWithoutReadingTheBody) {
  using namespace std::chrono_literals;
  const std::string host = "Host: " + hostHeader() + "\r\n";
  const std::string right = "X-Orvalis-Key: " + key() + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // Sent after the reply to the head (or at once when none comes first): a
  // request of its own, with the key, which must never be answered when
  // the head was refused.
  const std::string smuggled = "GET /ok HTTP/1.1\r\n" + host + right + "Connection: close\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string close = "Connection: close\r\n";
  const struct {
    const char* what;
    std::string head;
    int status;
    bool answeredBeforeBody;
  } cases[] = {
      {"no key", "POST /echo HTTP/1.1\r\n" + host + form + length + "\r\n", 403, true},
      {"a wrong key", "POST /echo HTTP/1.1\r\n" + host + form + length + "X-Orvalis-Key: " + std::string(32, '0') + "\r\n\r\n",
       403, true},
      {"a foreign host", "POST /echo HTTP/1.1\r\nHost: evil.example\r\n" + right + form + length + "\r\n", 403, true},
      {"a route of the program", "POST /set-config HTTP/1.1\r\n" + host + form + length + "\r\n", 403, true},
      // The body is read: the page's files need no key, and a keyed request
      // is the page's.
      {"the key", "POST /echo HTTP/1.1\r\n" + host + right + form + length + close + "\r\n", 200, false},
      {"a page file without the key", "POST /index.js HTTP/1.1\r\n" + host + length + close + "\r\n", 200, false},
  };
  for (const auto& [what, head, status, answeredBeforeBody] : cases) {
    SCOPED_TRACE(what);
    int fd = connectTo(server.Port());
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Answered within a second, or not before the body.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000) > 0, answeredBeforeBody);
    ::send(fd, smuggled.data(), smuggled.size(), MSG_NOSIGNAL);
    const std::string all = readToClose(fd);
    ::close(fd);
    ASSERT_GE(all.size(), 12u) << all;
    EXPECT_EQ(std::stoi(all.substr(9, 3)), status) << all;
    // One reply: the body never became a request.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    if (status == 403) {
      EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << all;
    }
  }
}

// Connections that send a head and then their body a byte at a time, each
// again as soon as the server has closed it, while the page asks for /ok
// every 50 ms on fresh connections.
struct SlowBodies {
  int answers = 0, resent = 0, failures = 0;
  long slowestMs = 0;
};
SlowBodies pageBesideSlowBodies(std::uint16_t port, const std::string& head, const std::string& pageKey, int count,
                                std::chrono::milliseconds during) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> flooding{true};
  std::vector<std::thread> slow;
  for (int i = 0; i < count; ++i) {
    slow.emplace_back([&] {
      while (flooding) {
        int fd = connectTo(port);
        if (fd < 0) return;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (!flooding || ::poll(&p, 1, 100) != 0) break;  // answered or closed
          if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
        }
        char buf[4096];
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        while (flooding && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(200ms);  // every slow connection is in
  SlowBodies out;
  const auto end = Clock::now() + during;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    auto reply = rawGet(port, "/ok", "X-Orvalis-Key: " + pageKey + "\r\n");
    // Closed before any reply, as a connection can be while nothing of its
    // request has arrived: sent again once, as a browser would.
    if (reply.status == 0 && reply.body.empty()) {
      ++out.resent;
      reply = rawGet(port, "/ok", "X-Orvalis-Key: " + pageKey + "\r\n");
    }
    out.slowestMs = std::max<long>(
        out.slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    ++(reply.status == 200 ? out.answers : out.failures);
    std::this_thread::sleep_for(50ms);
  }
  flooding = false;
  for (auto& t : slow) t.join();
  return out;
}

TEST_F(KeyedUIServer, SlowBodiesWithoutTheKeyNeverKeepThePageOut) {
  using namespace std::chrono_literals;
  const std::string host = "Host: " + hostHeader() + "\r\n";
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      // Refused from the head.
      {"to a route", "POST /set-config HTTP/1.1\r\n" + host + "Content-Length: 60000\r\n\r\n"},
      // The page's files need no key: their bodies are read, and wait like
      // a head.
      {"to a page file", "POST /index.js HTTP/1.1\r\n" + host + "Content-Length: 60000\r\n\r\n"},
  };
  for (const auto& [what, head] : cases) {
    SCOPED_TRACE(what);
    const SlowBodies r = pageBesideSlowBodies(server.Port(), head, key(), 32, 3s);
    std::printf("32 slow bodies %s: page %d answers, %d sent again, %d failed, slowest %ld ms\n", what, r.answers,
                r.resent, r.failures, r.slowestMs);
    EXPECT_EQ(r.failures, 0);
    EXPECT_GT(r.answers, 10);
    EXPECT_LT(r.slowestMs, 1000 * testing::kSanitizerSlowdown);
  }
}

// Sends bytes in pieces with pauses between them; the reply's status and
// how long after the first byte the server answered or closed.
struct Timed {
  int status = 0;
  std::chrono::milliseconds after{0};
};
Timed exchangeSlowly(std::uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  int fd = connectTo(port);
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& piece : pieces) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) break;  // answered or closed already
  }
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  Timed t;
  t.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  if (all.size() >= 12) t.status = std::stoi(all.substr(9, 3));
  return t;
}

TEST_F(UIServer, RequestsAreBoundedInSizeAndTime) {
  using namespace std::chrono_literals;
  const std::string host = "Host: " + hostHeader() + "\r\nConnection: close\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string wholeBody(64 * 1024, 'a');
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
    int status;  // 0: closed, with an error status or none
    std::chrono::milliseconds within;
  } cases[] = {
      {"a body of 4 GiB announced", {post + "Content-Length: 4294967296\r\n\r\n", "name=x"}, 100ms, 413, 1s},
      {"a length past 64 bits", {post + "Content-Length: 99999999999999999999999\r\n\r\n"}, 100ms, 413, 1s},
      {"a body of 64 KiB and one byte", {post + "Content-Length: 65537\r\n\r\n"}, 100ms, 413, 1s},
      // Not a form: httplib keeps forms to 8 KiB on its own.
      {"a body of 64 KiB",
       {"POST /ok HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 65536\r\n\r\n" + wholeBody},
       100ms, 200, 2s},
      {"a chunked body", {post + "Transfer-Encoding: chunked\r\n\r\n", "6\r\nname=x\r\n0\r\n\r\n"}, 100ms, 411, 1s},
      // Neither a length nor chunks: no body, answered at once.
      {"a post without a body", {post + "\r\n"}, 100ms, 200, 1s},
      {"a header of 1 MiB", {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
       100ms, 431, 1s},
      {"a head of 8 KiB", {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(8000, 'b') + "\r\n\r\n"}, 100ms,
       200, 1s},
      // One byte every 4 s: the head's time counts from the connection,
      // not from the last byte.
      {"a slow head", {"G", "E", "T", " ", "/", " "}, 4s, 0, 11s},
      {"a slow body", {post + "Content-Length: 10\r\n\r\n", "n", "a", "m", "e"}, 4s, 0, 11s},
  };
  // Side by side: the slow ones take their 10 s each.
  std::vector<std::future<Timed>> done;
  for (const auto& c : cases) {
    done.push_back(std::async(std::launch::async, [&] { return exchangeSlowly(server.Port(), c.pieces, c.gap); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [what, pieces, gap, status, within] = cases[i];
    SCOPED_TRACE(what);
    const Timed t = done[i].get();
    if (status == 0) {
      EXPECT_TRUE(t.status == 0 || t.status >= 400) << t.status;
    } else {
      EXPECT_EQ(t.status, status);
    }
    EXPECT_LT(t.after, within);
    std::printf("%-30s status %d after %lld ms\n", what, t.status, static_cast<long long>(t.after.count()));
  }
}

TEST_F(UIServer, RequestsWithoutABodyFollowEachOtherOnAKeptConnection) {
  using namespace std::chrono_literals;
  // Sent at once: a post that announces no body, then a plain one, then a
  // get that closes; each is answered, none waits for more bytes.
  const std::string host = "Host: " + hostHeader() + "\r\n";
  const std::string requests = "POST /ok HTTP/1.1\r\n" + host + "\r\n" +
                               "POST /echo HTTP/1.1\r\n" + host +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nname=x" +
                               "GET /ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const RawReply last = exchangeOn(connectTo(server.Port()), requests);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  // exchangeOn reads the first reply's head; the rest is in its body.
  EXPECT_EQ(last.status, 200);
  const std::string ok = Json(SuccessResponse{true}).dump();
  EXPECT_NE(last.body.find(Json{{"error", "x"}}.dump()), std::string::npos) << last.body;
  EXPECT_EQ(last.body.rfind(ok), last.body.size() - ok.size()) << last.body;
}

long threadsNow() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                         std::filesystem::directory_iterator{}));
}

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(UIServer, AThousandSlowConnectionsNeitherGrowTheServerNorKeepThePageOut) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr int kSlow = 1000;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit wide = old;
  wide.rlim_cur = std::max<rlim_t>(old.rlim_cur, std::min<rlim_t>(old.rlim_max, 4 * kSlow + 256));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  ASSERT_GE(wide.rlim_cur, static_cast<rlim_t>(2 * kSlow + 128)) << "too few descriptors for the flood";

  const long threadsBefore = threadsNow(), rssBefore = rssKb();
  std::atomic<bool> flooding{true};
  std::atomic<long> slowestPageMs{0}, pageFailures{0}, pageAnswers{0};
  std::atomic<long> mostThreads{0};
  // The page, meanwhile: a fresh connection every 100 ms. A connection
  // closed before a byte of its request had arrived looks to the server
  // like any other that sent nothing yet; a browser sends such a request
  // again once, and so does the page here (counted).
  std::atomic<long> pageRetries{0};
  std::thread page([&] {
    while (flooding) {
      const auto start = Clock::now();
      auto reply = rawGet(server.Port(), "/ok");
      if (reply.status == 0 && reply.body.empty()) {
        ++pageRetries;
        reply = rawGet(server.Port(), "/ok");
      }
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      slowestPageMs = std::max(slowestPageMs.load(), ms);
      ++(reply.status == 200 ? pageAnswers : pageFailures);
      mostThreads = std::max(mostThreads.load(), threadsNow());
      std::this_thread::sleep_for(100ms);
    }
  });

  struct Slow {
    int fd;
    Clock::time_point opened;
    std::optional<Clock::time_point> closed;
    Clock::time_point nextByte;
  };
  std::mutex slowMu;
  std::vector<Slow> slow;
  slow.reserve(kSlow);
  std::atomic<bool> connecting{true};
  // Watches every slow connection from its start, and sends each its next
  // byte 4 s after the last, until the server has closed them all.
  std::thread watcher([&] {
    const auto until = Clock::now() + 60s;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      {
        std::lock_guard lock(slowMu);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (slow[i].closed) continue;
          if (now >= slow[i].nextByte) {
            ::send(slow[i].fd, "E", 1, MSG_NOSIGNAL);
            slow[i].nextByte += 4s;
          }
          fds.push_back({slow[i].fd, POLLIN, 0});
          which.push_back(i);
        }
      }
      if (fds.empty() && !connecting) return;
      if (Clock::now() > until) return;
      ::poll(fds.data(), fds.size(), 20);
      const auto now = Clock::now();
      std::lock_guard lock(slowMu);
      for (std::size_t j = 0; j < fds.size(); ++j) {
        if (!(fds[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c;
        if (::recv(fds[j].fd, &c, 1, MSG_DONTWAIT) <= 0) slow[which[j]].closed = now;
      }
    }
  });
  const auto floodStart = Clock::now();
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectTo(server.Port());
    if (fd < 0) break;  // connectTo has failed the test
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    std::lock_guard lock(slowMu);
    slow.push_back({fd, Clock::now(), std::nullopt, Clock::now() + 4s});
  }
  const auto floodTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart);
  connecting = false;
  watcher.join();
  flooding = false;
  page.join();
  const long rssAfter = rssKb();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  std::chrono::milliseconds longest{0};
  int neverClosed = 0;
  for (const auto& s : slow) {
    ::close(s.fd);
    if (!s.closed) {
      ++neverClosed;
      continue;
    }
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(*s.closed - s.opened));
  }
  std::printf("slow connections: %d opened in %lld ms, never closed %d, longest open %lld ms; page: %ld answers, "
              "%ld sent again, %ld failed, slowest %ld ms; threads %ld before, at most %ld; RSS %ld kB before, "
              "%ld kB after\n",
              kSlow, static_cast<long long>(floodTook.count()), neverClosed, static_cast<long long>(longest.count()),
              pageAnswers.load(), pageRetries.load(), pageFailures.load(),
              slowestPageMs.load(), threadsBefore, mostThreads.load(), rssBefore, rssAfter);
  EXPECT_EQ(neverClosed, 0);
  // The head's 10 s from the accept, which a loaded machine under a
  // sanitizer may take a while to reach.
  EXPECT_LT(longest, 10s + 1s * testing::kSanitizerSlowdown);
  EXPECT_EQ(pageFailures, 0);
  EXPECT_GT(pageAnswers, 50);
  EXPECT_LT(slowestPageMs, 1000 * testing::kSanitizerSlowdown);
  // 32 connections at most, each a thread, and the few that are closing;
  // under a sanitizer a thread takes longer to end after its work is done.
  EXPECT_LT(mostThreads - threadsBefore, 32 + 16 * testing::kSanitizerSlowdown);
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024 * testing::kSanitizerSlowdown);
}

TEST(AcceptLoop, WithoutThreadsServesOneRequestAConnection) {
  using namespace std::chrono_literals;
  LocalServer server([](std::string_view, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  log::SetSinkForTest([](std::string_view) {});
  ASSERT_TRUE(server.Open());
  server.Handle("/ok", [](const httplib::Request&, httplib::Response& res) { RespondJSON(res, SuccessResponse{true}); });
  server.Start({});
  const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n";
  // A kept-alive request, served on the accept loop: the connection ends
  // after it instead of holding the loop while it waits for another.
  int kept = connectTo(server.Port());
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const auto start = std::chrono::steady_clock::now();
  const std::string all = readToClose(kept);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(kept);
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << all;
  // The next connection is served at once.
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(rawGet(server.Port(), "/ok").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - next, 1s);
  server.Stop();
  log::SetSinkForTest({});
}

TEST(AcceptLoop, TellsErrorsThatPassFromTheRest) {
  for (int e : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, EPROTO, ENETDOWN, EHOSTUNREACH})
    EXPECT_TRUE(IsTransientAcceptError(e)) << std::strerror(e);
  // These errors say that the descriptor or the call itself is wrong, so trying again would fail
  // the same way. 0 is no error and isn't treated as one that passes.
  for (int e : {EBADF, EINVAL, ENOTSOCK, EFAULT, 0}) EXPECT_FALSE(IsTransientAcceptError(e)) << std::strerror(e);

  using std::chrono::milliseconds;
  // The pause starts at 5 ms and doubles with each failure in a row: the eighth gives 5 * 128 =
  // 640 ms, the ninth would give 1280 and is held at 1000. The row with 1000 failures checks that
  // the doubling doesn't overflow.
  const struct {
    int failures;
    milliseconds pause;
  } pauses[] = {{1, milliseconds(5)},   {2, milliseconds(10)},   {3, milliseconds(20)},    {8, milliseconds(640)},
                {9, milliseconds(1000)}, {10, milliseconds(1000)}, {1000, milliseconds(1000)}};
  for (const auto& [failures, pause] : pauses) EXPECT_EQ(AcceptRetryPause(failures), pause) << failures;
}

// A server whose accept(2) fails as a test says: each call takes the next
// planned errno, or accepts for real when none is planned.
class FailingAccept : public ::testing::Test {
 protected:
  // Leaves the server opened but not started, so a test can plan its errors before the first
  // accept; it then calls start() itself.
  void SetUp() override {
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    });
    auto opened = server.Open();
    ASSERT_TRUE(opened) << opened.error();
    registerFileRoutes(server);
    server.Handle("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      // The wait gives up mu, so logging and the accept function go on while the request is held.
      // The limit of 20 seconds frees the handler even if a test ends early without releasing it.
      cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
      res.set_content("released", "text/plain");
    });
    server.SetAcceptForTest(
        [this](int listener) {
          {
            std::lock_guard lock(mu);
            if (!planned.empty()) {
              int e = planned.front();
              planned.pop_front();
              // Set after the deque calls, so none of them can overwrite it before the accept loop
              // reads it.
              errno = e;
              return -1;
            }
          }
          // Called without the lock, since a real accept can block until a client connects, and
          // the log sink and the tests need mu meanwhile.
          return net::AcceptOn(listener);
        },
        [this](std::chrono::milliseconds d) {
          {
            std::lock_guard lock(mu);
            pauses.push_back(d);
          }
          std::this_thread::sleep_for(d);
        });
  }
  void TearDown() override {
    {
      // Releases a request still held in /hold before Stop, which might otherwise have to wait for
      // it. The lock ends with this block because the handler needs mu to wake up.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    server.Stop();
    log::SetSinkForTest({});
  }
  void start() {
    server.Start([this](const std::string& why) {
      std::lock_guard lock(mu);
      failure = why;
      cv.notify_all();
    });
  }
  // Takes mu itself, and the mutex isn't recursive, so it must not be called with the lock held.
  int countLogged(std::string_view needle) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(logged.begin(), logged.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  LocalServer server;
  // Guards the members declared below it once the server runs.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> planned;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> logged;
  std::string failure;
  bool holding = false, released = false;
};

TEST_F(FailingAccept, ErrorsThatPassPauseLongerEachTimeAndServingGoesOn) {
  // Written without the lock because the server's threads don't exist yet.
  planned = {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EINTR, EPROTO};
  start();
  httplib::Client c("127.0.0.1", server.Port());
  c.set_read_timeout(10);
  auto res = c.Get("/index.js");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  {
    std::lock_guard lock(mu);
    using std::chrono::milliseconds;
    // Each of the seven planned errors doubles the pause, from 5 up to 320 ms. The request is
    // answered only after all of them, about 635 ms in, so the list is complete by now.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40),
                                                 milliseconds(80), milliseconds(160), milliseconds(320)}));
    EXPECT_EQ(failure, "");
    // A success ends the run: the next failure pauses briefly again. The
    // loop already waits in the next accept, so the failure comes after
    // the connection that follows.
    pauses.clear();
    planned = {EMFILE};
  }
  for (const char* path : {"/", "/style.css"}) {
    // A new client means a new connection. The accept already waiting takes the first one, the
    // next call meets EMFILE, and the second connection is served after the pause, which proves
    // that the failure has happened.
    httplib::Client fresh("127.0.0.1", server.Port());
    auto again = fresh.Get(path);
    ASSERT_TRUE(again) << path;
    EXPECT_EQ(again->status, 200) << path;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5)});
  EXPECT_EQ(failure, "");
  // One warning per run of failures, not one per failure.
  auto warnings = std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
    return l.rfind("[ui] warning: accept tcp " + server.Address() + ": ", 0) == 0;
  });
  // One for the run of seven failures and one for the single EMFILE after the success.
  EXPECT_EQ(warnings, 2);
}

TEST_F(FailingAccept, AnyOtherErrorEndsServingWithoutWaitingForRequestsInFlight) {
  start();
  auto held = std::async(std::launch::async, [this] {
    httplib::Client c("127.0.0.1", server.Port());
    // Longer than the 20 seconds the handler may hold the request, so the client doesn't give up
    // first.
    c.set_read_timeout(30);
    return c.Get("/hold");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return holding; }));
    // The accept loop is already inside a real accept, so this error is met only on the call after
    // the next connection.
    planned = {EBADF};
  }
  // Wake the accept that is waiting for a connection.
  ::close(connectTo(server.Port()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return !failure.empty(); }))
        << "serving did not end";
    EXPECT_EQ(failure, "accept tcp " + server.Address() + ": " + std::strerror(EBADF));
    // Still false here, so the failure was reported while the handler was waiting.
    EXPECT_FALSE(released) << "the failure waited for the request in flight";
    released = true;
  }
  cv.notify_all();
  // The request in flight must still get its full answer, even though the server accepts no more
  // connections.
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "released");
}

TEST_F(FailingAccept, RunningOutOfDescriptorsForRealPausesAndRecovers) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // UBSan's type checks need descriptors of their own and misreport without them.
  GTEST_SKIP() << "runs in the trees without ASan+UBSan";
#endif
#endif
  start();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Opened before the limit is lowered, because no descriptor could be had afterwards.
  int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(conn, 0);
  // No descriptor is left below the limit: the next accept has none.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listener's queue, so this can succeed without the
  // server having accepted it.
  int rc = ::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept because the calls that follow can overwrite errno. The result is checked only after the
  // old limit is back, so a fatal failure can't leave the process without descriptors.
  int connectErr = errno;
  // Let the accept loop meet the limit a few times.
  for (int i = 0; i < 100 && countLogged(std::strerror(EMFILE)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Gives the loop time for more failed tries, so the check for exactly one warning covers a run
  // and not just its first failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0) << std::strerror(connectErr);
  EXPECT_EQ(countLogged("[ui] warning: accept tcp " + server.Address() + ": " + std::strerror(EMFILE)), 1);
  // Ten seconds leave room for a retry pause, which is one second at most.
  timeval limit{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto reply = exchangeOn(conn, "GET /index.js HTTP/1.1\r\nHost: " + server.Address() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  std::lock_guard lock(mu);
  EXPECT_GE(pauses.size(), 1u);
  EXPECT_EQ(failure, "");
}

// A pair is split at its first =, so "a=x=y" gives a the value "x=y". A bad escape in the name or
// the value drops that pair alone, empty pieces between & signs are passed over, and a semicolon
// is ordinary text.
TEST(ParseForm, DecodesFirstValuesAndSkipsBrokenPairs) {
  using Fields = std::map<std::string, std::string, std::less<>>;
  const struct {
    const char* body;
    // The value with a zero byte is built with its length, 2, since a plain literal would end at
    // that byte.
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
  auto data = assets::Asset("static/index.js");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, readFile(kRepo / "static/index.js"));
  // A backslash works as a separator too.
  data = assets::Asset("static\\style.css");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, readFile(kRepo / "static/style.css"));
  // Lookup takes the exact name of a file: a folder, a leading or trailing slash, or a name
  // without its folder finds nothing.
  for (const char* missing : {"static/nothing", "index.js", "static", "static/index.js/", "/static/index.js"})
    EXPECT_FALSE(assets::Asset(missing)) << missing;

  auto names = assets::AssetDir("static");
  ASSERT_TRUE(names) << names.error();
  for (const char* want : {"bootstrap.css", "bootstrap.js", "index.html", "index.js", "jquery.js", "style.css"})
    EXPECT_NE(std::find(names->begin(), names->end(), want), names->end()) << want;
  // Every listed entry is a file that unpacks.
  for (const auto& name : *names) {
    auto file = assets::Asset("static/" + name);
    EXPECT_TRUE(file) << name << ": " << (file ? "" : file.error());
  }
  names = assets::AssetDir("");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, std::vector<std::string>{"static"});
  // A file isn't a folder, and "stat" checks that the mere beginning of a folder's name isn't
  // taken for one.
  for (const char* notFolder : {"static/index.js", "nothing", "stat"})
    EXPECT_FALSE(assets::AssetDir(notFolder)) << notFolder;
}

TEST(HTTPDate, RoundTripsAndRejectsOtherText) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
  // Just the full form ending in GMT is read. A missing zone, an unknown month, text after the end
  // and the older form with dashes and a two-digit year all give no value.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sunday, 06-Nov-94 08:49:37 GMT"})
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
}

// The status in the Windows window's short lines: every fact the page
// shows, and the plain warning for game versions that look for LAN games
// another way.
TEST(StatusReport, ShortLinesSayWhatThePageSays) {
  using State = ConnectionStatus::State;
  for (const auto& [version, warned] : {std::pair{26, false}, {29, false}, {30, true}, {31, true}}) {
    EXPECT_EQ(versionNote(version).empty(), !warned) << version;
  }
  EXPECT_EQ(versionNote(31), "Warcraft III 1.31 will not list these games: from 1.30 on the game looks for LAN games another way.");

  StatusReport report;
  EXPECT_EQ(statusLines(report),
            std::vector<std::string>{"LAN screen: Open Local Area Network in Warcraft III to see the games here"});
  report.lan = {true, "war3.exe", ""};
  AdvertStatus a;
  a.games = 1;
  a.picked = "Picked";
  a.broadcast = false;
  a.targets = 1;
  a.joinPort = 7113;
  a.version = 30;
  report.advertised = a;
  ConnectionStatus waiting;
  ConnectionStatus lost;
  lost.state = State::kReconnecting;
  lost.game = "G1";
  lost.host = "127.0.0.1:6200";
  lost.isProtected = true;
  lost.kept = 7;
  lost.reconnects = 2;
  lost.attempt = 3;
  ConnectionStatus playing = lost;
  playing.state = State::kGame;
  playing.rtt = std::chrono::microseconds(1260);
  report.connections = {waiting, lost, playing};
  const auto lines = statusLines(report);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "LAN screen: Warcraft III is on the Local Area Network screen (war3.exe)");
  EXPECT_EQ(lines[1], "Advertised: Picked to 1 address (broadcast off), none sent yet, join port 7113, version 1.30");
  EXPECT_EQ(lines[2], versionNote(30));
  EXPECT_EQ(lines[3], "A join: waiting for the join request");
  EXPECT_EQ(lines[4].rfind("G1 (127.0.0.1:6200): reconnecting, attempt 3 since ", 0), 0u) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(", protected, 7 kept, 2 reconnects")) << lines[4];
  EXPECT_EQ(lines[5], "G1 (127.0.0.1:6200): in the game, protected, 7 kept, 2 reconnects, RTT 1.3 ms");

  report.lan = {false, "", "reading /proc/net/udp: No such file or directory"};
  EXPECT_EQ(statusJSON(report)["lan_screen"]["message"],
            "Cannot tell whether Warcraft III is on the Local Area Network screen: reading /proc/net/udp: No such file or directory");
}

}  // namespace
}  // namespace orvalis::ui
