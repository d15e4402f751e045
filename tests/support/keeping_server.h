#pragma once
// An HTTP server (plain or TLS) that keeps connections and records which one
// every request came over, and the check that the service web client keeps
// and shares its connection.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/web_client.h"

namespace orvalis::testing {

// A server that keeps connections, with what every request came over.
class KeepingServer {
 public:
  explicit KeepingServer(httplib::Server& server) : server_(server) {
    server_.set_keep_alive_timeout(1);
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ports_.push_back(req.remote_port);
      }
      res.set_content(req.body.empty() ? "[]" : req.body, "text/plain");
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~KeepingServer() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] int Port() const { return port_; }
  // Requests seen and the connections they came over.
  std::pair<std::size_t, std::size_t> Counts() {
    std::lock_guard lock(mu_);
    return {ports_.size(), std::set<int>(ports_.begin(), ports_.end()).size()};
  }

 private:
  httplib::Server& server_;
  std::mutex mu_;
  std::vector<int> ports_;
  int port_ = 0;
  std::thread thread_;
};

// One after the other, each from a thread of its own: every request finds
// the connection the one before it left (the library's server serves at
// most 5 requests on one connection).
inline void expectOneConnectionForSequentialRequests(const std::string& base, KeepingServer& srv) {
  for (int i = 0; i < 5; ++i) {
    std::thread([&, i] {
      auto r = i % 2 ? web::PostForm(base + "/echo", {{"i", std::to_string(i)}}) : web::Get(base + "/games");
      EXPECT_TRUE(r.ok()) << r.error();
    }).join();
  }
  const auto [requests, connections] = srv.Counts();
  EXPECT_EQ(requests, 5u);
  EXPECT_EQ(connections, 1u) << "a new connection per request";
}

}  // namespace orvalis::testing
