#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "slow_faults.h"
#include "util/form.h"
#include "util/text.h"

namespace orvalis::standin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kStartTimeout = std::chrono::seconds(5);
// Stalled and dripping requests each hold a worker; the library's default
// of 8 would let a few stalls block every other endpoint.
constexpr std::size_t kWorkers = 64;
// Long enough for the page's poll every second to find its connection, short
// because Stop() waits out the idle time of every kept connection.
constexpr auto kKeepAliveIdle = std::chrono::seconds(2);
// Longer names don't fit the game's own name field.
constexpr std::size_t kMaxUsernameLength = 15;

void logLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const std::string line = std::string(stamp) + " [standin] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first value of every field of a URL-encoded body, falling back to the
// query for fields the body lacks.
std::map<std::string, std::string, std::less<>> formFields(const httplib::Request& req) {
  auto fields = ParseForm(req.body);
  for (const auto& [k, v] : req.params) fields.emplace(k, v);
  return fields;
}

std::string field(const std::map<std::string, std::string, std::less<>>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool validUsername(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c == '(' || c == ')';
  });
}

std::string slotsPage(const Game& g) {
  if (!g.slotsHtml.empty()) return g.slotsHtml;
  const AppGameRecord& a = *g.appGame;
  std::string html;
  html += "<h4>" + htmlEscape(g.name) + "</h4>\n";
  html += "<h5>Map: " + htmlEscape(a.map) + " &middot; Host: " + htmlEscape(a.host);
  if (!a.location.empty()) html += " &middot; Location: " + htmlEscape(a.location);
  html += "</h5>\n";
  html += "<table class=\"table table-condensed\">\n<thead><tr><th>Slot</th><th>Player</th></tr></thead>\n<tbody>\n";
  const std::uint32_t taken = g.slotsOpen < g.slotsTotal ? g.slotsTotal - g.slotsOpen : 0;
  for (std::uint32_t i = 1; i <= g.slotsTotal; ++i) {
    html += "<tr><td>" + std::to_string(i) + "</td><td>";
    html += i <= taken ? (i == 1 ? htmlEscape(a.host) : "Player" + std::to_string(i)) : "<em>open</em>";
    html += "</td></tr>\n";
  }
  html += "</tbody>\n</table>\n";
  html += "<a href=\"/forum/game.php?id=" + std::to_string(a.id) + "\" target=\"_blank\">Game page</a>\n";
  return html;
}

// An HTTP date, as Last-Modified carries it.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// FNV-1a: a body's tag only has to change when the body does.
std::uint64_t bodyHash(std::string_view body) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : body) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Whether one of the tags of an If-None-Match header (a list, or "*") is
// tag, compared weakly as RFC 9110 asks for GET.
bool tagMatches(std::string_view header, std::string_view tag) {
  const auto opaque = [](std::string_view t) {
    t = trimSpace(t);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  for (std::string_view item : splitAll(header, ',')) {
    item = trimSpace(item);
    if (item == "*" || opaque(item) == opaque(tag)) return true;
  }
  return false;
}

// One list's current version, for its validators.
struct ListVersion {
  std::uint64_t hash = 0;
  std::time_t changed = 0;
};

struct Fault {
  std::string mode;  // "error_page", "invalid_json", "body", "close", or a slow fault
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::string location;  // "body" only: a Location header, for a redirect
  int remaining = -1;  // requests left to spoil; -1 until cleared
};

}  // namespace

std::unique_ptr<httplib::Server> makeServer(const TlsFiles* tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
}

struct Server::Impl {
  std::mutex mu;  // guards world, spoofchecks, canaries, faults, faultEpoch and stopping
  World world;
  ordered_json spoofchecks = ordered_json::array();
  ordered_json canaries = ordered_json::array();
  std::map<std::string, Fault> faults;
  // Counts clears of faults: a slow fault holds while it stays the same.
  std::uint64_t faultEpoch = 0;
  bool stopping = false;
  std::condition_variable faultChanged;
  Validators validators = Validators::kNone;
  std::map<std::string, ListVersion> listVersions;  // by path

  std::unique_ptr<httplib::Server> server;
  httplib::Server& http;
  std::thread thread;
  int port = 0;

  Impl(World w, const TlsFiles* tls) : world(std::move(w)), server(makeServer(tls)), http(*server) {}

  void routes();
  void answerList(const httplib::Request& req, httplib::Response& res, std::string body, const char* type);
  httplib::Server::HandlerResponse applyFault(const httplib::Request& req, httplib::Response& res);
};

httplib::Server::HandlerResponse Server::Impl::applyFault(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (req.path.rfind("/standin/", 0) == 0) return HR::Unhandled;
  Fault fault;
  {
    std::lock_guard lock(mu);
    auto it = faults.find(req.path);
    if (it == faults.end()) return HR::Unhandled;
    fault = it->second;
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults.erase(it);
  }
  logLine(req.method + " " + req.path + " spoiled: " + fault.mode);
  if (IsSlowFault(fault.mode)) {
    std::uint64_t epoch;
    {
      std::lock_guard lock(mu);
      epoch = faultEpoch;
    }
    const FaultHold hold = [this, epoch](std::chrono::milliseconds limit) {
      std::unique_lock lock(mu);
      faultChanged.wait_for(lock, limit, [&] { return stopping || faultEpoch != epoch; });
      return !stopping && faultEpoch == epoch;
    };
    return ApplySlowFault(fault.mode, req, res, port, hold) ? HR::Handled : HR::Unhandled;
  }
  if (fault.mode == "close") {
    // Promise a body and cut the connection instead of sending it.
    res.set_content_provider(
        64, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  } else if (fault.mode == "error_page") {
    res.status = 500;
    res.set_content("<html><head><title>500 Internal Server Error</title></head>"
                    "<body><h1>Internal Server Error</h1></body></html>\n",
                    "text/html");
  } else if (fault.mode == "invalid_json") {
    res.set_content("{\"error\": \"unterminated", "application/json");
  } else {
    res.status = fault.status;
    if (!fault.location.empty()) res.set_header("Location", fault.location);
    res.set_content(fault.body, fault.contentType);
  }
  return HR::Handled;
}

// A list with the validators the switch asks for; 304 and no body when the
// request's validators still hold. If-None-Match, where sent, decides alone;
// If-Modified-Since must be the Last-Modified sent, as the client echoes it.
void Server::Impl::answerList(const httplib::Request& req, httplib::Response& res, std::string body,
                              const char* type) {
  std::string etag, lastModified;
  {
    std::lock_guard lock(mu);
    const bool sendTag = validators == Validators::kETag || validators == Validators::kBoth;
    const bool sendDate = validators == Validators::kLastModified || validators == Validators::kBoth;
    const std::uint64_t hash = bodyHash(body);
    if (sendTag) {
      char text[24];
      std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
      etag = text;
    }
    if (sendDate) {
      // Dates have whole seconds: two versions within one second would share
      // one, so a new version is always at least a second after the last.
      ListVersion& v = listVersions[req.path];
      if (v.changed == 0 || v.hash != hash) {
        v.changed = std::max(std::time(nullptr), v.changed + 1);
        v.hash = hash;
      }
      lastModified = httpDate(v.changed);
    }
  }
  if (!etag.empty()) res.set_header("ETag", etag);
  if (!lastModified.empty()) res.set_header("Last-Modified", lastModified);
  const bool notModified = req.has_header("If-None-Match")
                               ? !etag.empty() && tagMatches(req.get_header_value("If-None-Match"), etag)
                               : !lastModified.empty() && req.get_header_value("If-Modified-Since") == lastModified;
  if (notModified) {
    res.status = 304;
    return;
  }
  res.set_content(std::move(body), type);
}

void Server::Impl::routes() {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second stand-in share the port instead of failing to bind.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_keep_alive_timeout(kKeepAliveIdle.count());
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logLine(req.method + " " + req.path + " " + std::to_string(res.status));
  });
  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return applyFault(req, res); });
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string code = std::to_string(res.status);
    res.set_content("<html><head><title>" + code + "</title></head><body><h1>" + code +
                        "</h1></body></html>\n",
                    "text/html");
    return httplib::Server::HandlerResponse::Handled;
  }));

  // --- connect API ---------------------------------------------------------
  http.Post("/qlx-login", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = formFields(req);
    const std::string username = field(f, "username");
    ordered_json answer{{"name", ""}, {"session_key", 0}, {"war3version", 0}, {"error", ""}};
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(world.accounts.begin(), world.accounts.end(),
                             [&](const Account& a) { return lower(a.username) == lower(username); });
      if (username.empty() || it == world.accounts.end() || it->password != field(f, "password")) {
        answer["error"] = "invalid username or password";
      } else {
        answer["name"] = it->username;
        answer["session_key"] = it->sessionKey;
        answer["war3version"] = it->war3Version;
      }
    }
    res.set_content(answer.dump(), "application/json");
  });

  http.Post("/qlx-signup", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = formFields(req);
    const std::string username = field(f, "username");
    const std::string password = field(f, "password");
    std::string error;
    if (username.empty()) {
      error = "username must not be empty";
    } else if (username.size() > kMaxUsernameLength) {
      error = "username must be at most 15 characters";
    } else if (!validUsername(username)) {
      error = "username may only hold letters, digits and _ - . [ ] ( )";
    } else if (password.empty()) {
      error = "password must not be empty";
    } else {
      std::lock_guard lock(mu);
      const bool taken = std::any_of(world.accounts.begin(), world.accounts.end(),
                                     [&](const Account& a) { return lower(a.username) == lower(username); });
      if (taken) {
        error = "username is already taken";
      } else {
        Account acc;
        acc.username = username;
        acc.password = password;
        acc.sessionKey = NewSessionKey();
        acc.war3Version = world.war3Version;
        world.accounts.push_back(std::move(acc));
      }
    }
    res.set_content(ordered_json{{"error", error}}.dump(), "application/json");
  });

  http.Post("/qlx-validate", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = formFields(req);
    const std::string username = field(f, "username");
    const std::string key = field(f, "key");
    std::string error;
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(world.accounts.begin(), world.accounts.end(),
                             [&](const Account& a) { return lower(a.username) == lower(username); });
      if (it == world.accounts.end()) {
        error = "unknown account";
      } else if (field(f, "sessionkey") != std::to_string(it->sessionKey)) {
        error = "session expired, please log in again";
      } else if (it->validated) {
        error = "account is already validated";
      } else if (auto k = std::find(it->validationKeys.begin(), it->validationKeys.end(), key);
                 key.empty() || k == it->validationKeys.end()) {
        error = "invalid validation key";
      } else {
        it->validationKeys.erase(k);
        it->validated = true;
      }
    }
    res.set_content(ordered_json{{"error", error}}.dump(), "application/json");
  });

  http.Post("/spoofcheck", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = formFields(req);
    {
      std::lock_guard lock(mu);
      spoofchecks.push_back(ordered_json{{"gamename", field(f, "gamename")},
                                         {"sessionkey", field(f, "sessionkey")},
                                         {"username", field(f, "username")}});
    }
    res.set_content("ok\n", "text/plain");
  });

  http.Get("/games", [this](const httplib::Request& req, httplib::Response& res) {
    json list = json::array();
    {
      std::lock_guard lock(mu);
      for (const Game& g : world.games) {
        if (g.onHive) list.push_back(encodeHex(BuildGameRecord(g, world.war3Version), false));
      }
    }
    answerList(req, res, list.dump(), "application/json");
  });

  // --- website ---------------------------------------------------------------
  http.Get("/velbrook/list.php", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    {
      std::lock_guard lock(mu);
      for (const Game& g : world.games) {
        if (!g.onHive) body += encodeHex(BuildGameRecord(g, world.war3Version), true) + "\n";
      }
    }
    answerList(req, res, std::move(body), "text/plain");
  });

  http.Get("/velbrook/orvalis_thirdpartymap.php", [this](const httplib::Request&, httplib::Response& res) {
    std::string body;
    {
      std::lock_guard lock(mu);
      for (const std::string& line : world.thirdPartyBotLines) body += line + "\n";
    }
    res.set_content(body, "text/plain");
  });

  http.Get("/velbrook/orvalis_version.php", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(world.version, "text/plain");
  });

  http.Get("/velbrook/orvalis_motd.php", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(world.motd, "text/plain");
  });

  http.Get("/forum/slots_fast.php", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    std::lock_guard lock(mu);
    for (const Game& g : world.games) {
      if (g.appGame && std::to_string(g.appGame->id) == id) {
        res.set_content(slotsPage(g), "text/html");
        return;
      }
    }
    res.status = 404;
    res.set_content("<p>This game has started or is no longer listed.</p>\n", "text/html");
  });

  http.Get("/orvalis", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Orvalis</title></head><body><h1>Orvalis</h1>"
                    "<p>Download the newest client here.</p></body></html>\n",
                    "text/html");
  });

  // --- game-list host --------------------------------------------------------
  http.Get("/allgames", [this](const httplib::Request& req, httplib::Response& res) {
    ordered_json list = ordered_json::array();
    {
      std::lock_guard lock(mu);
      for (const Game& g : world.games) {
        if (!g.appGame) continue;
        const AppGameRecord& a = *g.appGame;
        list.push_back(ordered_json{{"id", a.id},
                                    {"bot_id", a.botId},
                                    {"location", a.location},
                                    {"name", g.name},
                                    {"map", a.map},
                                    {"host", a.host},
                                    {"slots_taken", static_cast<std::int64_t>(g.slotsTotal) - g.slotsOpen},
                                    {"slots_total", g.slotsTotal},
                                    {"uptime", a.uptime}});
      }
    }
    answerList(req, res, list.dump(), "application/json");
  });

  // --- control API -----------------------------------------------------------
  http.Post("/standin/world", [this](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    try {
      if (j.is_discarded()) throw WorldError("not valid JSON");
      World w = ParseWorld(j);
      std::lock_guard lock(mu);
      if (j.contains("war3version")) world.war3Version = w.war3Version;
      if (j.contains("accounts")) world.accounts = std::move(w.accounts);
      if (j.contains("games")) world.games = std::move(w.games);
      if (j.contains("third_party_bots")) world.thirdPartyBotLines = std::move(w.thirdPartyBotLines);
      if (j.contains("version")) world.version = w.version;
      if (j.contains("motd")) world.motd = w.motd;
      res.set_content(ordered_json{{"ok", true}, {"games", world.games.size()}}.dump(), "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(ordered_json{{"error", e.what()}}.dump(), "application/json");
    }
  });

  http.Post("/standin/validators", [this](const httplib::Request& req, httplib::Response& res) {
    const json j = json::parse(req.body, nullptr, false);
    const auto mode = j.is_object() && j.contains("mode") && j["mode"].is_string()
                          ? ParseValidators(j["mode"].get<std::string>())
                          : std::nullopt;
    if (!mode) {
      res.status = 400;
      res.set_content(R"({"error":"expected {\"mode\": \"none\", \"etag\", \"last-modified\" or \"both\"}"})",
                      "application/json");
      return;
    }
    std::lock_guard lock(mu);
    validators = *mode;
    res.set_content("{\"ok\":true}", "application/json");
  });

  http.Get("/standin/spoofchecks", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(spoofchecks.dump(), "application/json");
  });

  http.Delete("/standin/spoofchecks", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    spoofchecks = ordered_json::array();
    res.set_content("{\"ok\":true}", "application/json");
  });

  // A page test's tripwire: markup that must never run points its script at
  // this address; any hit means something ran.
  http.Get("/standin/canary", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      canaries.push_back(req.get_param_value("n"));
    }
    res.set_content("", "image/gif");
  });

  http.Get("/standin/canaries", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(canaries.dump(), "application/json");
  });

  http.Delete("/standin/canaries", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    canaries = ordered_json::array();
    res.set_content("{\"ok\":true}", "application/json");
  });

  http.Post("/standin/fault", [this](const httplib::Request& req, httplib::Response& res) {
    const json j = json::parse(req.body, nullptr, false);
    const auto fail = [&](const std::string& why) {
      res.status = 400;
      res.set_content(ordered_json{{"error", why}}.dump(), "application/json");
    };
    if (!j.is_object() || !j.contains("mode") || !j["mode"].is_string()) return fail("expected {\"path\", \"mode\"}");
    const std::string mode = j["mode"];
    const std::string path = j.value("path", "");
    std::lock_guard lock(mu);
    if (mode == "none") {
      if (path.empty()) faults.clear();
      else faults.erase(path);
      ++faultEpoch;
      faultChanged.notify_all();
      res.set_content("{\"ok\":true}", "application/json");
      return;
    }
    if (mode != "close" && mode != "error_page" && mode != "invalid_json" && mode != "body" &&
        !IsSlowFault(mode)) {
      return fail("mode must be none, close, error_page, invalid_json, body, stall, drip, huge or reset");
    }
    if (path.empty() || path[0] != '/' || path.rfind("/standin/", 0) == 0) {
      return fail("path must name a service endpoint");
    }
    try {
      Fault fault;
      fault.mode = mode;
      fault.status = j.value("status", 200);
      fault.body = j.value("body", "");
      fault.contentType = j.value("content_type", "text/plain");
      fault.location = j.value("location", "");
      const int times = j.value("times", 0);
      fault.remaining = times > 0 ? times : -1;
      faults[path] = std::move(fault);
    } catch (const json::exception& e) {
      return fail(e.what());
    }
    res.set_content("{\"ok\":true}", "application/json");
  });
}

Server::Server(World world) : impl_(std::make_unique<Impl>(std::move(world), nullptr)) { impl_->routes(); }

Server::Server(World world, const TlsFiles& tls) : impl_(std::make_unique<Impl>(std::move(world), &tls)) {
  impl_->routes();
}

Server::~Server() { Stop(); }

Status Server::Start(int port) {
  if (impl_->thread.joinable()) return fail("already started");
  if (!impl_->http.is_valid()) return fail("cannot use the TLS certificate or key");
  // Only ever loopback: the stand-in must not be reachable from elsewhere.
  if (port == 0) {
    impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
      impl_->port = 0;
      return fail("cannot bind 127.0.0.1 on any port");
    }
  } else {
    if (!impl_->http.bind_to_port("127.0.0.1", port)) return fail("cannot bind 127.0.0.1:" + std::to_string(port));
    impl_->port = port;
  }
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // stop() only works on a running server; wait for it so Stop() never hangs.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!impl_->http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->http.is_running()) {
    Stop();
    return fail("server did not start");
  }
  return {};
}

int Server::port() const { return impl_->port; }

void Server::SetValidators(Validators v) {
  std::lock_guard lock(impl_->mu);
  impl_->validators = v;
}

std::optional<Validators> ParseValidators(std::string_view text) {
  if (text == "none") return Validators::kNone;
  if (text == "etag") return Validators::kETag;
  if (text == "last-modified") return Validators::kLastModified;
  if (text == "both") return Validators::kBoth;
  return std::nullopt;
}

void Server::Stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->faultChanged.notify_all();
  impl_->http.stop();
  impl_->thread.join();
}

}  // namespace orvalis::standin
