#include "ui/account_memory.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/keyring.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "util/json_fields.h"
#include "ui/account_routes.h"

namespace orvalis::ui {
namespace {

void rememberName(const std::string& name) {
  auto path = AccountFilePath();
  if (!path) return;
  Status written = files::MakeFolders(files::Parent(*path));
  if (written) written = files::ReplacePrivately(*path, nlohmann::ordered_json{{"username", name}}.dump());
  if (!written) log::Printf("[cfg] warning: error writing account: %s", written.error().c_str());
}

Json memoryJSON(const std::optional<std::string>& name, const Status& answers, bool remembered) {
  return Json{{"username", name.value_or("")},
              {"store", answers.ok()},
              {"store_error", answers.ok() ? std::string() : answers.error()},
              {"remembered", remembered}};
}

struct RememberedFlight {
  std::mutex mu;  // held through a login; taken before Session::mu
  std::atomic<std::uint64_t> finished{0};
  Json reply;  // the last login's
};

Json loginError(const std::string& why) { return ErrorResponse{"Error logging in: " + why + "."}; }

Json rememberedLogin(Session& session, const PasswordStore& store, const LoginFunction& login) {
  {
    // A page loaded again must not start a second Host behind the live one.
    std::lock_guard lock(session.mu);
    if (session.loginResult) return ToJSON(*session.loginResult);
  }
  const auto name = RememberedName();
  if (!name) return loginError("no remembered password");
  auto loaded = store.load(*name);
  if (!loaded) return loginError(loaded.error());
  if (!*loaded) return loginError("no remembered password");
  std::string password = std::move(**loaded);
  secret::Wipe(**loaded);
  LoginAttempt attempt = login(*name, password);
  switch (attempt.outcome) {
    case LoginAttempt::Outcome::Granted:
      // The service may spell the name otherwise than it was kept.
      if (attempt.name != *name) RememberLogin(store, attempt.name, password, true);
      break;
    case LoginAttempt::Outcome::Refused:
      if (auto gone = store.forget(); !gone) {
        log::Printf("[ui] warning: cannot forget the password: %s", gone.error().c_str());
      } else {
        log::Line("[ui] the service refused the remembered password; it is forgotten");
      }
      break;
    case LoginAttempt::Outcome::Failed:
      break;
  }
  secret::Wipe(password);
  return attempt.reply;
}

}  // namespace

PasswordStore SystemKeyring() {
  return {keyring::Answers, keyring::Store, keyring::Load, keyring::Holds, keyring::Forget};
}

std::optional<std::string> AccountFilePath() {
  auto dir = folders::UserConfigDir();
  if (!dir) return std::nullopt;
  return files::Join(files::Join(files::Join(*dir, "zorvikhall"), "orvalis"), "account.json");
}

std::optional<std::string> RememberedName() {
  auto path = AccountFilePath();
  if (!path || !files::Exists(*path)) return std::nullopt;
  auto content = files::ReadAll(*path);
  if (!content) {
    log::Printf("[cfg] warning: error reading account: %s", content.error().c_str());
    return std::nullopt;
  }
  try {
    auto name = readField<std::string>(nlohmann::json::parse(*content), "username");
    if (name && *name && !(*name)->empty()) return **name;
    log::Printf("[cfg] warning: error reading account: %s", name ? "no \"username\"" : name.error().c_str());
  } catch (const nlohmann::json::exception& e) {
    log::Printf("[cfg] warning: error reading account: %s", e.what());
  }
  return std::nullopt;
}

void RememberLogin(const PasswordStore& store, const std::string& name, const std::string& password,
                   bool remember) {
  rememberName(name);
  if (!remember) {
    // Where no store answers there is nothing to forget.
    (void)store.forget();
    return;
  }
  if (Status kept = store.store(name, password); !kept) {
    log::Printf("[ui] warning: cannot remember the password: %s", kept.error().c_str());
  }
}

void registerAccountMemoryRoutes(LocalServer& server, const std::shared_ptr<Session>& session,
                                 const PasswordStore& store, LoginFunction login) {
  server.Handle("/account-memory", [store](const httplib::Request&, httplib::Response& res) {
    const auto name = RememberedName();
    if (!name) {
      RespondJSON(res, memoryJSON(name, store.answers(), false));
      return;
    }
    auto held = store.holds(*name);
    RespondJSON(res, held ? memoryJSON(name, {}, *held) : memoryJSON(name, fail(held.error()), false));
  });

  // Two pages starting together (the window's and a browser tab) make one
  // login: a request that waited while another one logged in gets its reply.
  auto flight = std::make_shared<RememberedFlight>();
  server.Handle("/login-remembered", [session, store, login, flight](const httplib::Request&,
                                                                     httplib::Response& res) {
    const std::uint64_t finishedBefore = flight->finished.load();
    std::unique_lock one(flight->mu, std::try_to_lock);
    if (!one.owns_lock()) {
      log::Line("[ui] a login with the remembered password is under way; waiting for it");
      one.lock();
    }
    if (flight->finished.load() != finishedBefore) {
      RespondJSON(res, flight->reply);
      return;
    }
    RespondJSON(res, flight->reply = rememberedLogin(*session, store, login));
    ++flight->finished;
  });
  server.Handle("/forget-password", [store](const httplib::Request&, httplib::Response& res) {
    auto gone = store.forget();
    if (!gone) {
      RespondJSON(res, ErrorResponse{"Error forgetting the password: " + gone.error() + "."});
      return;
    }
    RespondJSON(res, Json{{"forgotten", *gone}});
  });
}

}  // namespace orvalis::ui
