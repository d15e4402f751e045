#pragma once
// For programs that drive a running client program from outside, over its
// loopback page and the stand-in service's control endpoint, and check what
// it did: its resources, the relayed game's packets, the page's lists.

#include <dirent.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/options.h"
#include "util/json_fields.h"
#include "util/result.h"

namespace orvalis::driver {

// ------------------------------------------------- the program's resources

struct Usage {
  long rssKb = -1;
  long threads = -1;
  long fds = -1;
};

// The program's RSS, threads and open descriptors now; -1 where unreadable.
inline Usage sample(int pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = ::readdir(d)) u.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return u;
}

// The program's figures once its threads and descriptors have held still
// for `stillFor` (at most until `limit`): the window's web view starts
// threads and opens files a while after the program starts, later on a busy
// machine.
inline Usage sampleOnceStill(int pid, std::chrono::milliseconds stillFor, std::chrono::milliseconds limit) {
  using Clk = std::chrono::steady_clock;
  const auto until = Clk::now() + limit;
  Usage last = sample(pid);
  auto stillSince = Clk::now();
  while (Clk::now() - stillSince < stillFor && Clk::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Usage u = sample(pid);
    if (u.threads != last.threads || u.fds != last.fds) stillSince = Clk::now();
    last = u;
  }
  return last;
}

// The program's figures as soon as `back` holds for them, or the last ones
// after `limit`: a connection's threads and sockets go a moment after its
// peers hang up.
template <typename Back>
Usage sampleWhenBack(int pid, std::chrono::milliseconds limit, Back back) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Usage u = sample(pid);
  while (!back(u) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    u = sample(pid);
  }
  return u;
}

// Samples the program four times a second and keeps the peaks.
class Watch {
 public:
  explicit Watch(int pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  Usage Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    peak_ = sample(pid_);
  }

 private:
  void run() {
    while (!stop_) {
      const Usage u = sample(pid_);
      {
        std::lock_guard lock(mu_);
        peak_.rssKb = std::max(peak_.rssKb, u.rssKb);
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.fds = std::max(peak_.fds, u.fds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  const int pid_;
  std::mutex mu_;
  Usage peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------- the relayed game

// Lost, duplicated and out-of-order numbers in what should be 0..sent-1;
// foreign: what carries no number or one never sent.
struct SeqCheck {
  std::size_t lost = 0, duplicated = 0, outOfOrder = 0, foreign = 0;
  [[nodiscard]] bool ok() const { return lost == 0 && duplicated == 0 && outOfOrder == 0 && foreign == 0; }
};

inline SeqCheck checkSequence(const std::vector<std::optional<std::uint32_t>>& got, std::uint32_t sent) {
  SeqCheck c;
  std::vector<int> seen(sent, 0);
  std::int64_t last = -1;
  for (const auto& n : got) {
    if (!n || *n >= sent) {
      ++c.foreign;
      continue;
    }
    if (++seen[*n] > 1) ++c.duplicated;
    if (static_cast<std::int64_t>(*n) <= last) ++c.outOfOrder;
    last = std::max<std::int64_t>(last, *n);
  }
  c.lost = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 0));
  return c;
}

// ------------------------------------------------- the page

// Whether a "/games" reply lists the game on any of its tabs.
inline bool listsGame(const std::string& gamesReply, const std::string& name) {
  const auto j = nlohmann::json::parse(gamesReply, nullptr, false);
  if (j.is_discarded()) return false;
  for (const char* tab : {"publicGames", "autohostGames", "otherGames"}) {
    for (const auto& g : j.value(tab, nlohmann::json::array())) {
      if (g.value("gamename", "") == name) return true;
    }
  }
  return false;
}

// ------------------------------------------------- the page's key

// Where the client program with this pid, started with our environment,
// writes its page's address: $XDG_RUNTIME_DIR/orvalis, or
// zorvikhall/orvalis in the user's configuration folder.
inline std::string pageAddressFile(int clientPid) {
  const std::string name = "page-" + std::to_string(clientPid) + ".url";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    return std::string(run) + "/orvalis/" + name;
  }
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    config = std::string(home) + "/.config";
  }
  return config + "/zorvikhall/orvalis/" + name;
}

// The page's key, from the address the program wrote; waits up to 10 s for
// the file, which comes right after the program's first log line.
inline Result<std::string> pageKey(int clientPid) {
  const std::string path = pageAddressFile(clientPid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream in(path);
    std::string address;
    if (in && std::getline(in, address)) {
      const auto at = address.find("#key=");
      if (at != std::string::npos && address.size() > at + 5) return address.substr(at + 5);
    }
    if (std::chrono::steady_clock::now() >= until) return fail("no page address in " + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends the key with every request of the client.
inline void useKey(httplib::Client& ui, const std::string& key) { ui.set_default_headers({{"X-Orvalis-Key", key}}); }

// A client of the program's page on this port that sends the key.
inline httplib::Client uiClient(int port, const std::string& key) {
  httplib::Client ui("127.0.0.1", port);
  useKey(ui, key);
  return ui;
}

// ------------------------------------------------- the stand-in and the login

// Replaces the stand-in's world.
inline Status loadWorld(httplib::Client& standin, const nlohmann::json& world) {
  auto r = standin.Post("/standin/world", world.dump(), "application/json");
  if (!r || r->status != 200) return fail("the stand-in refused the world");
  return {};
}

// Logs in through the client's page; the login must yield a session key.
inline Status logIn(httplib::Client& ui, const std::string& username, const std::string& password) {
  auto r = ui.Post("/login", httplib::Params{{"password", password}, {"username", username}});
  if (!r || r->status != 200) return fail("POST /login failed");
  const auto key = readField<std::int64_t>(nlohmann::json::parse(r->body, nullptr, false), "session_key");
  if (!key || key->value_or(0) == 0) {
    return fail("login refused: " + r->body);
  }
  return {};
}

}  // namespace orvalis::driver
