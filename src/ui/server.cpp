#include "ui/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/socket_ops.h"
#include "platform/tasks.h"
#include "util/text.h"

namespace orvalis::ui {
namespace {

// Header values from the outside go into the log: keep them to one short,
// printable line. The logger would only escape them; the cut to 100
// characters and the "?" for a control byte are this line's own.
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

bool isFormContentType(std::string_view ct) {
  auto semi = ct.find(';');
  return equalsIgnoreCase(trimBlanks(ct.substr(0, semi)), "application/x-www-form-urlencoded");
}

// Out of descriptors or memory, the accept loop backs off instead of
// spinning; a second is short enough for the page not to notice much.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

// A connection's bytes for httplib's request parser, which reads a byte at
// a time: reads are buffered. Every wait is a poll on the descriptor, so
// shutting the socket down wakes it.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return begin_ < end_ || net::WaitReady(fd_, false, readTimeout_); }
  bool is_writable() const override { return net::WaitReady(fd_, true, writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (begin_ == end_) {
      if (!net::WaitReady(fd_, false, readTimeout_)) return -1;
      auto n = static_cast<ssize_t>(net::ReceiveSome(fd_, buf_.data(), buf_.size()));
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!net::WaitReady(fd_, true, writeTimeout_)) return -1;
    return static_cast<ssize_t>(net::SendSome(fd_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { net::SocketName(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { net::SocketName(fd_, false, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(fd_); }

  // Waits up to limit for the next request's first byte (or the end).
  bool waitRequest(std::chrono::milliseconds limit) const {
    return begin_ < end_ || net::WaitReady(fd_, false, limit);
  }

 private:
  int fd_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  std::array<char, 4096> buf_{};
  std::size_t begin_ = 0, end_ = 0;
};

// httplib's listener as the int descriptor of the socket calls (on Windows
// a handle, which fits one).
int fdOf(socket_t s) { return static_cast<int>(s); }

}  // namespace

// Only the page's own files may run; the website's slots page is shown as
// markup and must never bring script, plug-ins or a form along. Its images
// may come from anywhere.
const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src * data:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool IsTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:  // a firewall rule
    // Network errors of the new connection that Linux passes on from accept.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
#ifdef EHOSTDOWN  // not on every system
    case EHOSTDOWN:
#endif
#ifdef ENONET
    case ENONET:
#endif
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptRetryPause(int failuresInARow) {
  auto pause = std::chrono::milliseconds(kFirstAcceptPause);
  for (int i = 1; i < failuresInARow && pause < kMaxAcceptPause; ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, kMaxAcceptPause);
}

// httplib parses requests, routes and writes replies; the accepting and the
// connection loop are ours, since its own listen loop gives up on the first
// accept error and then waits for every request in flight.
class LocalServer::Engine final : public httplib::Server {
 public:
  using httplib::Server::process_request;
  using httplib::Server::svr_sock_;

  [[nodiscard]] std::chrono::milliseconds readTimeout() const { return duration(read_timeout_sec_, read_timeout_usec_); }
  [[nodiscard]] std::chrono::milliseconds writeTimeout() const {
    return duration(write_timeout_sec_, write_timeout_usec_);
  }
  [[nodiscard]] std::chrono::milliseconds keepAliveTimeout() const { return duration(keep_alive_timeout_sec_, 0); }
  [[nodiscard]] std::size_t keepAliveMaxCount() const { return keep_alive_max_count_; }

 private:
  static std::chrono::milliseconds duration(time_t sec, time_t usec) {
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
  }
};

// The open connections, shared with their threads, which may end after the
// server is gone when the process ends without Stop.
struct LocalServer::Connections {
  std::mutex mu;
  std::condition_variable idle;
  std::set<int> open;  // descriptors being served
  int active = 0;      // threads serving
};

LocalServer::LocalServer() : engine_(std::make_unique<Engine>()), connections_(std::make_shared<Connections>()) {
  // Nothing here may be shown inside another site's frame, and nothing is
  // to be read as another type than it says.
  engine_->set_default_headers({{"X-Frame-Options", "DENY"},
                                {"Content-Security-Policy", kContentSecurityPolicy},
                                {"X-Content-Type-Options", "nosniff"}});
  engine_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuseForeign(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { this->dispatch(req, res); };
  // No endpoint looks at the method.
  engine_->Get(".*", dispatch);
  engine_->Post(".*", dispatch);
  engine_->Put(".*", dispatch);
  engine_->Patch(".*", dispatch);
  engine_->Delete(".*", dispatch);
  accept_ = [](int listener) { return net::AcceptOn(listener); };
  pause_ = [this](std::chrono::milliseconds d) { pause(d); };
}

LocalServer::~LocalServer() { Stop(); }

Status LocalServer::Open() {
  int port = engine_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int e = errno;
    return fail(std::string("listen tcp 127.0.0.1:0: ") + (e != 0 ? std::strerror(e) : "cannot bind"));
  }
  port_ = static_cast<std::uint16_t>(port);
  return {};
}

void LocalServer::Handle(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void LocalServer::SetFallback(Handler handler) { fallback_ = std::move(handler); }

void LocalServer::SetAcceptForTest(std::function<int(int)> accept,
                                   std::function<void(std::chrono::milliseconds)> pause) {
  if (accept) accept_ = std::move(accept);
  if (pause) pause_ = std::move(pause);
}

void LocalServer::Start(std::function<void(const std::string&)> onFailure) {
  if (!serveTask_.Start("ui-server", [this, onFailure](std::stop_token) { acceptLoop(onFailure); }) &&
      onFailure) {
    onFailure("serve " + Address() + ": cannot start its task");
  }
}

void LocalServer::acceptLoop(const std::function<void(const std::string&)>& onFailure) {
  int failures = 0;
  for (;;) {
    socket_t listener = engine_->svr_sock_;
    if (listener == INVALID_SOCKET || stopping_) return;
    int fd = accept_(fdOf(listener));
    if (fd >= 0) {
      failures = 0;
      serveConnection(fd);
      continue;
    }
    int e = errno;
    if (stopping_) return;
    std::string err = "accept tcp " + Address() + ": " + std::strerror(e);
    if (!IsTransientAcceptError(e)) {
      // The process ends here: no waiting for the requests in flight.
      if (onFailure) onFailure(err);
      return;
    }
    if (++failures == 1) log::Printf("[ui] warning: %s; trying again", err.c_str());
    pause_(AcceptRetryPause(failures));
  }
}

void LocalServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void LocalServer::serveConnection(int fd) {
  // Replies go out as header and body writes; without this, Nagle's
  // algorithm and the peer's delayed ACK can hold the last part back.
  net::SetNoDelay(fd);
  {
    std::lock_guard lock(connections_->mu);
    connections_->open.insert(fd);
    ++connections_->active;
  }
  // One thread per connection, so a slow service request behind one of the
  // page's requests never holds up the others, however many connections the
  // browser keeps open.
  auto serve = [this, fd, conns = connections_] {
    SocketStream strm(fd, engine_->readTimeout(), engine_->writeTimeout());
    for (std::size_t left = engine_->keepAliveMaxCount(); left > 0 && !stopping_; --left) {
      if (!strm.waitRequest(engine_->keepAliveTimeout())) break;
      bool closed = false;
      if (!engine_->process_request(strm, left == 1, closed, nullptr) || closed) break;
    }
    {
      std::lock_guard lock(conns->mu);
      conns->open.erase(fd);
    }
    net::ShutdownBoth(fd);
    net::CloseSocket(fd);
    std::lock_guard lock(conns->mu);
    if (--conns->active == 0) conns->idle.notify_all();
  };
  if (!connectionTasks_.Start("ui-conn", [serve](std::stop_token) { serve(); })) {
    // Out of threads (logged): this connection is closed unserved, and the
    // accept loop goes on; the browser asks again on a new one.
    {
      std::lock_guard lock(connections_->mu);
      connections_->open.erase(fd);
    }
    net::CloseSocket(fd);
    std::lock_guard lock(connections_->mu);
    if (--connections_->active == 0) connections_->idle.notify_all();
  }
}

void LocalServer::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Shutting the listener down wakes the accept; it is closed only once the
  // serve thread is gone, so its number can't be reused under it.
  socket_t listener = engine_->svr_sock_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) net::ShutdownBoth(fdOf(listener));
  serveTask_.Wait();
  if (listener != INVALID_SOCKET) net::CloseSocket(fdOf(listener));
  std::unique_lock lock(connections_->mu);
  for (int fd : connections_->open) net::ShutdownBoth(fd);
  connections_->idle.wait(lock, [this] { return connections_->active == 0; });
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

void RespondJSONText(httplib::Response& res, std::string json) {
  res.status = 200;
  res.body = std::move(json);
  res.set_header("Content-Type", "application/json");
}

void to_json(Json& j, const ErrorResponse& r) { j = Json{{"error", r.Error}}; }
void to_json(Json& j, const SuccessResponse& r) { j = Json{{"success", r.Success}}; }

}  // namespace orvalis::ui
