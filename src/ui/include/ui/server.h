#pragma once
// The loopback HTTP server that the window's page talks to.
//
// Every path registered with Handle matches itself exactly; everything else
// goes to the fallback (the embedded files). Requests whose Host or Origin
// name anything but this server are refused before routing, so a page of
// some other site in the user's browser can't drive the endpoints.
//
// With a key set, every registered path also refuses a request whose
// X-Orvalis-Key header does not carry it: only the page, which got the key
// in its address, drives the client, not another user or program on this
// machine. The page's own files (the fallback) need none.
//
// Every reply carries the page's content policy (only the page's own
// scripts, images only from itself and the service, no plug-ins, no
// framing), nosniff, no-store (nothing of it is kept on disk) and
// no-referrer.
//
// Bounds against a local caller: a request's head must come whole within
// 10 s and 8 KiB (431 otherwise), a body may hold 64 KiB (413 otherwise,
// unread), and at most 32 connections are open: beyond that the one that
// has waited longest for its request, head or body, is closed to make room.
// A request without the key is refused from its head; its body is never
// read, and the connection ends.
//
// The serve thread accepts and starts one thread per connection (serving
// one request itself when no thread can start). Accept
// errors that pass (out of descriptors or memory, an aborted connection)
// pause it, 5 ms doubling to 1 s, and it tries again; any other error ends
// serving at once, without waiting for requests in flight.
//
// Threads: Open, Handle, SetFallback and Start on the starting thread, in
// that order; handlers run on the server's worker threads, side by side.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/log_throttle.h"
#include "platform/tasks.h"
#include "util/form.h"
#include "util/result.h"

namespace orvalis::ui {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The content policy of every reply, with images also from these origins.
[[nodiscard]] std::string ContentSecurityPolicy(const std::vector<std::string>& imageOrigins);
// "scheme://host[:port]" of an http or https address, in lower case; empty
// for any other address, and for one with user information.
[[nodiscard]] std::string OriginOf(std::string_view url);

class LocalServer {
 public:
  // Tests hand in a thread starter for the connections' threads.
  explicit LocalServer(tasks::Starter connectionStarter = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Opens the listener on 127.0.0.1 with a port the system chooses. Until
  // Start, connections wait in the listener's backlog.
  Status Open();
  // The secret that every registered path asks for; none by default.
  // Before Start only.
  void SetKey(std::string key);
  // The page may show images from the origins of these addresses (the
  // service's), beside its own. Before Start only.
  void AllowImagesFrom(const std::vector<std::string>& urls);
  // The content policy every reply carries.
  [[nodiscard]] const std::string& Policy() const { return policy_; }
  // Registers an exact path; any method reaches the handler alike.
  void Handle(const std::string& path, Handler handler);
  // Answers every path without a route of its own.
  void SetFallback(Handler handler);
  // Serves on a background thread. If serving stops without Stop having
  // been called, onFailure runs on that thread with the error's text.
  void Start(std::function<void(const std::string&)> onFailure);
  // Stops serving, cuts the open connections and waits until their
  // handlers have returned.
  void Stop();

  // Tests stand in for accept(2) on the listener (same contract: a new
  // descriptor, or -1 with errno) and for the pause before a retry. Before
  // Start only.
  void SetAcceptForTest(std::function<int(int listener)> accept,
                        std::function<void(std::chrono::milliseconds)> pause);

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string Address() const;

 private:
  class Engine;
  struct Connections;

  void setDefaultHeaders();
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool refuseForeign(const httplib::Request& req, httplib::Response& res);
  bool refuseKeyless(const httplib::Request& req, httplib::Response& res);
  void acceptLoop(const std::function<void(const std::string&)>& onFailure);
  void serveConnection(int fd);
  void pause(std::chrono::milliseconds d);

  std::unique_ptr<Engine> engine_;
  std::shared_ptr<Connections> connections_;
  std::uint16_t port_ = 0;
  std::string key_;  // never logged
  // Each kind of refusal: its first lines, then one a 10 s with the count left
  // out, so that a flood of them cannot grow the log without end.
  log::Throttled foreignRefusals_;
  log::Throttled keylessRefusals_;
  std::string policy_ = ContentSecurityPolicy({});
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
  tasks::TaskGroup serveTask_;  // the accept loop
  std::function<int(int)> accept_;
  std::function<void(std::chrono::milliseconds)> pause_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::atomic<bool> stopping_{false};
  // One task per connection. Last, so that they are gone before anything
  // they use.
  tasks::TaskGroup connectionTasks_;
};

// Whether accept(2) failing with this errno may work on a later try.
[[nodiscard]] bool IsTransientAcceptError(int err);
// The pause after the n-th accept failure in a row (n >= 1).
[[nodiscard]] std::chrono::milliseconds AcceptRetryPause(int failuresInARow);

// The header that carries the page's key.
inline constexpr const char* kKeyHeader = "X-Orvalis-Key";

// Fields of a URL-encoded form body: first value of each key wins; pairs
// that fail to decode are skipped. Pure, for any bytes.
using ::orvalis::ParseForm;

// A form field of the request: read from a URL-encoded POST body only, never
// from the query string. Absent reads as empty text.
std::string FormValue(const httplib::Request& req, std::string_view name);

using Json = nlohmann::ordered_json;

// Writes the value as the whole reply: compact JSON, keys in the record's
// field order, Content-Type "application/json", status 200.
void RespondJSON(httplib::Response& res, const Json& value);
// The same reply for JSON text written elsewhere.
void RespondJSONText(httplib::Response& res, std::string json);

struct ErrorResponse {
  std::string Error;
};
struct SuccessResponse {
  bool Success = false;
};
void to_json(Json& j, const ErrorResponse& r);
void to_json(Json& j, const SuccessResponse& r);

}  // namespace orvalis::ui
