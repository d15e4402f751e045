#include "ui/server.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace orvalis::ui {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header values from the outside go into the log: keep them to one short,
// printable line.
std::string printable(std::string_view s) {
  constexpr std::size_t kMaxLogged = 100;
  std::string out;
  for (char c : s.substr(0, kMaxLogged)) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (s.size() > kMaxLogged) out += "...";
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-style unescaping: "+" is a space, "%XY" a byte; a broken escape
// makes the whole text undecodable.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isFormContentType(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view media = ct.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return equalsIgnoreCase(media, "application/x-www-form-urlencoded");
}

// One thread per connection, so a slow service request behind one of the
// page's requests never holds up the others, however many connections the
// browser keeps open. shutdown() waits for the connections in progress.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->active;
    }
    // The thread shares the counter, so it may finish after the queue is gone.
    auto run = [state = state_](const std::function<void()>& task) {
      task();
      std::lock_guard lock(state->mu);
      if (--state->active == 0) state->idle.notify_all();
    };
    try {
      std::thread(run, fn).detach();
    } catch (const std::system_error&) {
      // Out of threads: serve this connection here rather than drop it.
      run(fn);
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [this] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

LocalServer::LocalServer() {
  server_.new_task_queue = [] { return new ThreadPerConnection; };
  // Replies go out as header and body writes; without this, Nagle's
  // algorithm and the peer's delayed ACK can hold the last part back.
  server_.set_tcp_nodelay(true);
  // Nothing here may be shown inside another site's frame.
  server_.set_default_headers({{"X-Frame-Options", "DENY"},
                               {"Content-Security-Policy", "frame-ancestors 'none'"}});
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuseForeign(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { this->dispatch(req, res); };
  // No endpoint looks at the method.
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Delete(".*", dispatch);
}

LocalServer::~LocalServer() { Stop(); }

bool LocalServer::Open(std::string& err) {
  int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int e = errno;
    err = std::string("listen tcp 127.0.0.1:0: ") + (e != 0 ? std::strerror(e) : "cannot bind");
    return false;
  }
  port_ = static_cast<std::uint16_t>(port);
  return true;
}

void LocalServer::Handle(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void LocalServer::SetFallback(Handler handler) { fallback_ = std::move(handler); }

void LocalServer::Start(std::function<void(const std::string&)> onFailure) {
  serveThread_ = std::thread([this, onFailure = std::move(onFailure)] {
    errno = 0;
    bool ok = server_.listen_after_bind();
    int e = errno;
    if (ok || stopping_) return;
    std::string err = "accept tcp " + Address() + ": " + (e != 0 ? std::strerror(e) : "serving stopped");
    if (onFailure) onFailure(err);
  });
}

void LocalServer::Stop() {
  stopping_ = true;
  server_.stop();
  if (serveThread_.joinable()) serveThread_.join();
}

std::string LocalServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool LocalServer::refuseForeign(const httplib::Request& req, httplib::Response& res) {
  const std::string port = std::to_string(port_);
  std::string why;
  std::string host = req.get_header_value("Host");
  if (req.get_header_value_count("Host") != 1 ||
      !(equalsIgnoreCase(host, "127.0.0.1:" + port) || equalsIgnoreCase(host, "localhost:" + port))) {
    why = "Host \"" + printable(host) + "\"";
  } else if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Origin") != 1 ||
        !(equalsIgnoreCase(origin, "http://127.0.0.1:" + port) ||
          equalsIgnoreCase(origin, "http://localhost:" + port))) {
      why = "Origin \"" + printable(origin) + "\"";
    }
  } else if (req.has_header("Sec-Fetch-Site")) {
    // Browsers send no Origin on a plain GET from another site (an image, a
    // link), but they do tell where the request came from.
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") why = "site \"" + printable(site) + "\"";
  }
  if (why.empty()) return false;
  log::Printf("[ui] refused %s %s: foreign %s", printable(req.method).c_str(), printable(req.path).c_str(),
              why.c_str());
  res.status = 403;
  res.set_content("Forbidden\n", "text/plain; charset=utf-8");
  return true;
}

void LocalServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  auto it = routes_.find(req.path);
  if (it != routes_.end()) {
    it->second(req, res);
  } else if (fallback_) {
    fallback_(req, res);
  } else {
    res.status = 404;
  }
}

std::map<std::string, std::string, std::less<>> ParseForm(std::string_view body) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    fields.emplace(std::move(*key), std::move(*value));  // keeps the first value
  }
  return fields;
}

std::string FormValue(const httplib::Request& req, std::string_view name) {
  if (req.method != "POST" || !isFormContentType(req.get_header_value("Content-Type"))) return {};
  auto fields = ParseForm(req.body);
  auto it = fields.find(name);
  return it == fields.end() ? std::string{} : it->second;
}

void RespondJSON(httplib::Response& res, const Json& value) {
  // Text from the service may hold invalid UTF-8; replacing it keeps every
  // reply encodable instead of failing the request.
  std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.status = 200;
  res.set_content(body, "application/json");
}

void to_json(Json& j, const ErrorResponse& r) { j = Json{{"error", r.Error}}; }
void to_json(Json& j, const SuccessResponse& r) { j = Json{{"success", r.Success}}; }

}  // namespace orvalis::ui
