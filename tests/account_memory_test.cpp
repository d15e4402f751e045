// What the login form remembers, over real HTTP against a local stand-in for
// the service, with the secret store replaced by one in memory (the real
// stores are met in keyring_test and the page's remember test). A granted
// login creates a Host: those tests run in a private network namespace.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/ui_harness.h"
#include "ui/account_memory.h"
#include "ui/account_routes.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::TempConfigDirs;

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!orvalis::testing::InPrivateNetwork()) return;
    if (::unshare(CLONE_NEWNET) != 0) return;
    [[maybe_unused]] int rc = std::system(
        "ip link set lo up && ip route add broadcast 255.255.255.255 dev lo table local");
  }
};
[[maybe_unused]] auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

// A store in memory: at most one account and its password, as the real ones.
struct FakeStore {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> kept;
  std::string down;  // when set, every call fails with it

  ui::PasswordStore Store() {
    auto failing = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu);
      if (down.empty()) return std::nullopt;
      return down;
    };
    return {
        [failing]() -> Status {
          if (auto why = failing()) return fail(*why);
          return {};
        },
        [this, failing](const std::string& a, const std::string& p) -> Status {
          if (auto why = failing()) return fail(*why);
          std::lock_guard lock(mu);
          kept.emplace(a, p);
          return {};
        },
        [this, failing](const std::string& a) -> Result<std::optional<std::string>> {
          if (auto why = failing()) return fail(*why);
          std::lock_guard lock(mu);
          if (kept && kept->first == a) return std::optional<std::string>(kept->second);
          return std::optional<std::string>();
        },
        [this, failing](const std::string& a) -> Result<bool> {
          if (auto why = failing()) return fail(*why);
          std::lock_guard lock(mu);
          return kept && kept->first == a;
        },
        [this, failing]() -> Result<bool> {
          if (auto why = failing()) return fail(*why);
          std::lock_guard lock(mu);
          const bool had = kept.has_value();
          kept.reset();
          return had;
        },
    };
  }
  std::optional<std::pair<std::string, std::string>> Kept() {
    std::lock_guard lock(mu);
    return kept;
  }
};

// The account routes with the store above, on a real loopback server.
class AccountMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Open());
    server.SetKey(key);
    ui::AccountOptions options;
    options.passwordStore = store.Store();
    ui::registerAccountRoutes(server, session, urls(), options);
    server.Start([](const std::string& why) { ADD_FAILURE() << "serving failed: " << why; });
    client = std::make_unique<httplib::Client>("127.0.0.1", server.Port());
    client->set_default_headers({{ui::kKeyHeader, key}});
    client->set_read_timeout(30);
  }
  void TearDown() override { server.Stop(); }

  virtual ServiceURLs urls() { return {service.URL(), service.URL(), service.URL()}; }

  json post(const std::string& path, const std::string& form = "", httplib::Headers headers = {}) {
    auto res = client->Post(path.c_str(), headers, form, "application/x-www-form-urlencoded");
    if (!res) {
      ADD_FAILURE() << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return json::parse(res->body, nullptr, false);
  }
  std::string nameFile() {
    std::ifstream in(dirs.user / "zorvikhall/orvalis/account.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void writeNameFile(const std::string& content) {
    std::filesystem::create_directories(dirs.user / "zorvikhall/orvalis");
    std::ofstream(dirs.user / "zorvikhall/orvalis/account.json") << content;
  }
  void answerLogin(const std::string& body, int status = 200) {
    service.Reply("/qlx-login", body, status, "application/json");
    service.Reply("/velbrook/list.php", "");
    service.Reply("/games", "[]");
  }

  TempConfigDirs dirs;
  testing::LocalHttpServer service;
  FakeStore store;
  const std::string key = "00112233445566778899aabbccddeeff";
  std::shared_ptr<ui::Session> session = std::make_shared<ui::Session>();
  ui::LocalServer server;
  std::unique_ptr<httplib::Client> client;
};

constexpr const char* kGranted = R"({"name":"Tester","session_key":42,"war3version":26})";

TEST_F(AccountMemory, ALoginKeepsTheNameAndWhatTheBoxSays) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    const char* header;  // X-Orvalis-Remember, or none
    bool keptBefore;
    std::optional<std::string> keptAfter;  // the password kept for "Tester"
  };
  const Case cases[] = {
      {"ticked", "1", false, "pw 1&2"},
      {"ticked, replacing", "1", true, "pw 1&2"},
      {"unticked forgets", nullptr, true, std::nullopt},
      {"only 1 ticks", "yes", true, std::nullopt},
  };
  answerLogin(kGranted);
  for (const auto& c : cases) {
    if (c.keptBefore) store.kept.emplace("Tester", "old");
    httplib::Headers headers;
    if (c.header != nullptr) headers.emplace(ui::kRememberHeader, c.header);
    // Typed in another case: the service's spelling is what is kept.
    json reply = post("/login", "username=tester&password=pw+1%262", headers);
    EXPECT_EQ(reply.value("session_key", 0), 42) << c.name << ": " << reply;
    auto kept = store.Kept();
    if (c.keptAfter) {
      ASSERT_TRUE(kept) << c.name;
      EXPECT_EQ(kept->first, "Tester") << c.name;
      EXPECT_EQ(kept->second, *c.keptAfter) << c.name;
    } else {
      EXPECT_FALSE(kept) << c.name;
    }
    EXPECT_EQ(nameFile(), R"({"username":"Tester"})") << c.name;
  }
  // The form the service gets is the one the page sent, header or not.
  for (const auto& r : service.RequestsTo("/qlx-login")) EXPECT_EQ(r.body, "password=pw+1%262&username=tester");
  struct stat st {};
  ASSERT_EQ(::stat((dirs.user / "zorvikhall/orvalis/account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountMemory, ARefusedLoginRemembersNothing) {
  answerLogin(R"({"error":"invalid username or password"})");
  store.kept.emplace("Tester", "old");
  json reply = post("/login", "username=Tester&password=new", {{ui::kRememberHeader, "1"}});
  EXPECT_EQ(reply, json({{"error", "Error logging in: invalid username or password."}}));
  EXPECT_EQ(store.Kept()->second, "old");
  EXPECT_FALSE(std::filesystem::exists(dirs.user / "zorvikhall/orvalis/account.json"));
}

TEST_F(AccountMemory, TheStateThePageStartsFrom) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // account.json's content, or none
    bool kept;
    std::string down;
    json want;
    std::string logged;  // a line that must be logged
  };
  const Case cases[] = {
      {"first start", std::nullopt, false, "",
       {{"username", ""}, {"store", true}, {"store_error", ""}, {"remembered", false}}, ""},
      {"name and password", R"({"username":"Tester"})", true, "",
       {{"username", "Tester"}, {"store", true}, {"store_error", ""}, {"remembered", true}}, ""},
      {"name only", R"({"username":"Tester"})", false, "",
       {{"username", "Tester"}, {"store", true}, {"store_error", ""}, {"remembered", false}}, ""},
      {"no store", R"({"username":"Tester"})", false, "no session bus",
       {{"username", "Tester"}, {"store", false}, {"store_error", "no session bus"}, {"remembered", false}}, ""},
      {"a broken file", "hello", false, "",
       {{"username", ""}, {"store", true}, {"store_error", ""}, {"remembered", false}},
       "[cfg] warning: error reading account: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dirs.user);
    if (c.file) writeNameFile(*c.file);
    store.kept.reset();
    if (c.kept) store.kept.emplace("Tester", "pw");
    store.down = c.down;
    LogCapture logs;
    EXPECT_EQ(post("/account-memory"), c.want) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.Count(c.logged), 1) << c.name << ":\n" << logs.Joined();
    }
  }
}

TEST_F(AccountMemory, TheRememberedLoginAndWhatItLeaves) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string error;  // the reply's, "*" at the end for a prefix; empty: granted
    bool kept;
  };
  const Case cases[] = {
      {"refused", R"({"error":"invalid username or password"})", 200,
       "Error logging in: invalid username or password.", false},
      {"no session", R"({"session_key":0})", 200, "Error logging in: failed to login.", false},
      {"an error page", "<html>busy</html>", 500, "Error logging in: *", true},
      {"granted", kGranted, 200, "", true},  // last: the session lives on
  };
  writeNameFile(R"({"username":"Tester"})");
  for (const auto& c : cases) {
    store.kept.emplace("Tester", "pw&1");
    answerLogin(c.answer, c.status);
    LogCapture logs;
    json reply = post("/login-remembered");
    if (c.error.empty()) {
      EXPECT_EQ(reply, json::parse(R"({"name":"Tester","session_key":42,"war3version":26,"error":""})")) << c.name;
    } else if (c.error.back() == '*') {
      const std::string got = reply.value("error", "");
      EXPECT_EQ(got.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << reply;
      EXPECT_EQ(reply.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(reply, json({{"error", c.error}})) << c.name;
    }
    EXPECT_EQ(store.Kept().has_value(), c.kept) << c.name;
    EXPECT_EQ(logs.Count("[ui] got login attempt (Tester)"), 1) << c.name;
    EXPECT_EQ(logs.Joined().find("pw&1"), std::string::npos) << c.name;
  }
  // The form the service got: the remembered name and password.
  for (const auto& r : service.RequestsTo("/qlx-login")) EXPECT_EQ(r.body, "password=pw%261&username=Tester");

  // With the session live, a page loaded anew gets it: no second login.
  const auto asked = service.RequestsTo("/qlx-login").size();
  json again = post("/login-remembered");
  EXPECT_EQ(again.value("session_key", 0), 42);
  EXPECT_EQ(service.RequestsTo("/qlx-login").size(), asked);
  std::lock_guard lock(session->mu);
  EXPECT_EQ(session->hosts.size(), 1u);
}

class ServiceDown : public AccountMemory {
 protected:
  ServiceURLs urls() override {
    const std::string down = testing::UnreachableURL();
    return {down, down, down};
  }
};

TEST_F(ServiceDown, AServiceThatCannotBeReachedKeepsThePassword) {
  writeNameFile(R"({"username":"Tester"})");
  store.kept.emplace("Tester", "pw");
  const std::string error = post("/login-remembered").value("error", "");
  EXPECT_EQ(error.rfind("Error logging in: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Error logging in: .").size()) << error;
  EXPECT_EQ(store.Kept()->second, "pw");
}

TEST_F(AccountMemory, NothingRemembered) {
  json none = {{"error", "Error logging in: no remembered password."}};
  EXPECT_EQ(post("/login-remembered"), none);  // no name yet
  writeNameFile(R"({"username":"Tester"})");
  EXPECT_EQ(post("/login-remembered"), none);  // no password
  store.down = "no session bus";
  EXPECT_EQ(post("/login-remembered"), json({{"error", "Error logging in: no session bus."}}));
  EXPECT_TRUE(service.RequestsTo("/qlx-login").empty());
}

// The window's page and a browser tab starting together: one login, whose
// reply both get (a refusal too, though it forgot the password), and at
// most one Host.
TEST_F(AccountMemory, TwoPagesStartingTogetherMakeOneLogin) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string refused = R"({"error":"invalid username or password"})";
  for (const std::string& answer : {refused, std::string(kGranted)}) {
    writeNameFile(R"({"username":"Tester"})");
    store.kept.emplace("Tester", "pw");
    answerLogin(answer);
    LogCapture logs;
    std::promise<void> release;
    auto released = release.get_future().share();
    service.Handle("/qlx-login", [released, answer](const httplib::Request&, httplib::Response& res) {
      released.wait_for(10s);
      res.set_content(answer, "application/json");
    });
    const auto asked = service.RequestsTo("/qlx-login").size();
    auto first = std::async(std::launch::async, [this] { return post("/login-remembered"); });
    ASSERT_TRUE(testing::Eventually([&] { return service.RequestsTo("/qlx-login").size() > asked; }, 10s));
    auto second = std::async(std::launch::async, [this] {
      httplib::Client other("127.0.0.1", server.Port());
      other.set_default_headers({{ui::kKeyHeader, key}});
      auto res = other.Post("/login-remembered", "", "application/x-www-form-urlencoded");
      return res ? json::parse(res->body, nullptr, false) : json();
    });
    ASSERT_TRUE(logs.WaitFor("[ui] a login with the remembered password is under way; waiting for it"));
    release.set_value();
    const json a = first.get();
    const json b = second.get();
    if (answer == refused) {
      EXPECT_EQ(a, json({{"error", "Error logging in: invalid username or password."}}));
    } else {
      EXPECT_EQ(a.value("session_key", 0), 42) << a;
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(service.RequestsTo("/qlx-login").size(), asked + 1);
  }
  std::lock_guard lock(session->mu);
  EXPECT_EQ(session->hosts.size(), 1u);
}

TEST_F(AccountMemory, ForgetMyPassword) {
  store.kept.emplace("Tester", "pw");
  EXPECT_EQ(post("/forget-password"), json({{"forgotten", true}}));
  EXPECT_FALSE(store.Kept());
  EXPECT_EQ(post("/forget-password"), json({{"forgotten", false}}));
  store.down = "no session bus";
  EXPECT_EQ(post("/forget-password"), json({{"error", "Error forgetting the password: no session bus."}}));
}

}  // namespace
}  // namespace orvalis
