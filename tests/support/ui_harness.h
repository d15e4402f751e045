#pragma once
// The loopback UI server with the production route table, pointed at a local
// stand-in for the service, and a client that talks to it over real HTTP.
//
//   testing::UiHarness ui;                      // service = ui.service
//   ui.service.Reply("/velbrook/orvalis_motd.php", "hi");
//   auto res = ui.Post("/motd");                 // form body optional
//
// Also: TempConfigDirs points the configuration folders at a fresh folder.

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/endpoints.h"
#include "support/http_server.h"
#include "ui/routes.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::testing {

class UiHarness {
 public:
  // urls: where the routes send their requests; the local service by default.
  explicit UiHarness(std::optional<ServiceURLs> urls = std::nullopt) {
    if (auto opened = server.Open(); !opened) throw std::runtime_error("UiHarness: " + opened.error());
    server.SetKey(key);
    ui::registerRoutes(server, session, urls ? *urls : ServiceURLs{service.URL(), service.URL(), service.URL()});
    server.Start([](const std::string& why) { ADD_FAILURE() << "serving failed: " << why; });
    client = std::make_unique<httplib::Client>("127.0.0.1", server.Port());
    client->set_default_headers({{ui::kKeyHeader, key}});
    client->set_connection_timeout(5);
    client->set_read_timeout(30);
  }
  ~UiHarness() { server.Stop(); }
  UiHarness(const UiHarness&) = delete;
  UiHarness& operator=(const UiHarness&) = delete;

  // POST with a URL-encoded form body, as the page sends it.
  httplib::Result Post(const std::string& path, const std::string& form = "") {
    return client->Post(path.c_str(), form, "application/x-www-form-urlencoded");
  }
  // The reply's body, with a test failure when there was no reply.
  std::string PostBody(const std::string& path, const std::string& form = "") {
    auto res = Post(path, form);
    if (!res) {
      ADD_FAILURE() << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return res->body;
  }

  LocalHttpServer service;
  // The page's key, as the window would hand it to the page.
  const std::string key = "00112233445566778899aabbccddeeff";
  std::shared_ptr<ui::Session> session = std::make_shared<ui::Session>();
  ui::LocalServer server;
  std::unique_ptr<httplib::Client> client;
};

// Sets XDG_CONFIG_HOME and XDG_CONFIG_DIRS to folders under a fresh
// temporary folder for its lifetime. Set it up before threads that read the
// environment start.
class TempConfigDirs {
 public:
  TempConfigDirs() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvalis-cfg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    user = root / "user";
    machine = root / "machine";
    save("XDG_CONFIG_HOME", savedHome_);
    save("XDG_CONFIG_DIRS", savedDirs_);
    ::setenv("XDG_CONFIG_HOME", user.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (machine.string() + ":" + (root / "second").string()).c_str(), 1);
  }
  ~TempConfigDirs() {
    restore("XDG_CONFIG_HOME", savedHome_);
    restore("XDG_CONFIG_DIRS", savedDirs_);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempConfigDirs(const TempConfigDirs&) = delete;
  TempConfigDirs& operator=(const TempConfigDirs&) = delete;

  [[nodiscard]] std::filesystem::path UserFile() const { return user / "zorvikhall/orvalis/cfg.json"; }
  [[nodiscard]] std::filesystem::path MachineFile() const { return machine / "zorvikhall/orvalis/cfg.json"; }

  std::filesystem::path root, user, machine;

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> savedHome_, savedDirs_;
};

}  // namespace orvalis::testing
