#pragma once
// A small HTTP server on 127.0.0.1 for tests that talk to "the service".
//
//   testing::LocalHttpServer srv;
//   srv.Reply("/velbrook/list.php", "F7301000\n");
//   srv.Handle("/qlx-login", [](const httplib::Request& q, httplib::Response& r) { ... });
//   web::Get(srv.URL() + "/velbrook/list.php");
//   srv.RequestsTo("/qlx-login")  // what arrived, in order
//
// It listens on an ephemeral port from construction until destruction, in a
// thread of its own. Handlers may be added or replaced at any time; they
// answer every method. A path without a handler is answered 404. Every
// request is recorded before its handler runs.

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::testing {

struct RecordedRequest {
  std::string method;
  std::string path;         // without the query
  std::string query;        // the raw query text after "?", empty when none
  std::string body;
  std::string contentType;  // the request's Content-Type header, or empty
  httplib::Headers headers;
  int remotePort = 0;       // tells the client's connections apart
};

class LocalHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Any method to exactly this path runs the handler.
  void Handle(const std::string& path, Handler handler);
  // Shorthand: a fixed body with the given status and content type.
  void Reply(const std::string& path, std::string body, int status = 200,
             std::string contentType = "text/plain");

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] int Port() const { return port_; }

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::vector<RecordedRequest> RequestsTo(const std::string& path) const;

  // Stops listening and waits for the server thread; idempotent.
  void Stop();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  bool stopped_ = false;
};

// A base URL on 127.0.0.1 where nothing listens (a port bound and released
// just now), for the "service unreachable" cases.
std::string UnreachableURL();

}  // namespace orvalis::testing
