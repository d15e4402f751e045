#pragma once
// What the login form remembers from one start to the next: the account
// name of the last successful login, in "account.json" beside cfg.json in
// the per-user folder, and, only when the player ticks "Remember me", the
// password, in the system's secret store (platform/keyring), never in a file.
//
// Routes, all behind the page's key:
//   "/account-memory"    the remembered name, whether a store answers (and
//                        why not) and whether a password is remembered
//   "/login-remembered"  the login of "/login" with the remembered name and
//                        password, with the same replies; a refusal by the
//                        service forgets the password, a service that cannot
//                        be reached keeps it
//   "/forget-password"   removes the password from the store
// and "/login" carries the box's state in the header X-Orvalis-Remember
// ("1": ticked), outside its form, which stays the service's own.
//
// Threads: the server's; the store's calls block while it answers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"
#include "ui/server.h"
#include "ui/session.h"

namespace orvalis::ui {

// The header of a "/login" whose password is to be remembered.
inline constexpr const char* kRememberHeader = "X-Orvalis-Remember";

// The secret store, a seam for the tests; SystemKeyring() by default.
struct PasswordStore {
  std::function<Status()> answers;
  std::function<Status(const std::string& account, const std::string& password)> store;
  std::function<Result<std::optional<std::string>>(const std::string& account)> load;
  std::function<Result<bool>(const std::string& account)> holds;
  std::function<Result<bool>()> forget;
};
[[nodiscard]] PasswordStore SystemKeyring();

// One login as "/login" performs it, given the name and password.
struct LoginAttempt {
  enum class Outcome {
    Granted,
    Refused,  // the service answered and said no
    Failed,   // no answer on the password: unreached, or one that did not decode
  };
  Outcome outcome = Outcome::Failed;
  Json reply;        // "/login"'s reply
  std::string name;  // the account's own spelling, when granted
};
using LoginFunction = std::function<LoginAttempt(const std::string& username, const std::string& password)>;

// After a granted "/login": keeps the name, and the password when the box
// was ticked; an unticked box forgets one that was remembered.
void RememberLogin(const PasswordStore& store, const std::string& name, const std::string& password,
                   bool remember);

void registerAccountMemoryRoutes(LocalServer& server, const std::shared_ptr<Session>& session,
                                 const PasswordStore& store, LoginFunction login);

// The name kept by the last successful login; none before the first.
[[nodiscard]] std::optional<std::string> RememberedName();
// ".../zorvikhall/orvalis/account.json" in the per-user folder.
[[nodiscard]] std::optional<std::string> AccountFilePath();

}  // namespace orvalis::ui
