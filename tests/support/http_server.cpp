/*
 * The catch-all routes lead to dispatch(), which records the request and looks up its handler by
 * exact path, so a test can add handlers while the server is already accepting. One mutex, mu_,
 * guards the handlers, the recorded requests and the stopped flag, which the test and the server's
 * threads share. Readers get copies of the records, which stay valid as more requests arrive.
 */
#include "support/http_server.h"

#include <chrono>
#include <stdexcept>

#include "platform/net.h"

namespace orvalis::testing {

LocalHttpServer::LocalHttpServer() {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_.Get(".*", route);
  server_.Post(".*", route);
  server_.Put(".*", route);
  server_.Delete(".*", route);
  server_.Patch(".*", route);
  server_.Options(".*", route);
  // One request per connection: the client would keep it, and stopping
  // waits out the idle time of every kept connection.
  server_.set_keep_alive_max_count(1);
  // Binding here, before the thread starts, lets URL() give the real port as soon as the
  // constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LocalHttpServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LocalHttpServer::~LocalHttpServer() { Stop(); }

void LocalHttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The lock is released by now: joining waits for running requests, and dispatch() needs mu_ to
  // finish them.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LocalHttpServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

void LocalHttpServer::Reply(const std::string& path, std::string body, int status,
                            std::string contentType) {
  Handle(path, [body = std::move(body), status, contentType = std::move(contentType)](
                   const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType.c_str());
  });
}

std::string LocalHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> LocalHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> LocalHttpServer::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void LocalHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // req.path lacks the query, so it is cut from the raw target: "/a?x=1" gives "x=1".
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.body = req.body;
    rec.contentType = req.get_header_value("Content-Type");
    rec.headers = req.headers;
    rec.remotePort = req.remote_port;
    requests_.push_back(std::move(rec));
    auto it = handlers_.find(req.path);
    // A copy, so the handler runs after the lock is released and may itself call Handle() or
    // Requests(), even replacing itself.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return;
  }
  handler(req, res);
}

std::string UnreachableURL() {
  auto listener = net::TcpListener::Listen(net::kLoopback, 0);
  // Fallback for when no port could be bound; otherwise the listener is released on return, after
  // its port was read.
  if (!listener) return "http://127.0.0.1:1";
  return "http://127.0.0.1:" + std::to_string((*listener)->Port());
}

}  // namespace orvalis::testing
