#include "platform/keyring.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <libsecret/secret.h>

namespace orvalis::keyring {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.zorvikhall.orvalis.Password";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string why(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// GDBus, finding no bus, would try to start one through X11 (dbus-launch):
// a client without a session must simply find no store.
Status sessionBus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
    return {};
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    struct stat st{};
    if (::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return fail("no session bus");
}

// Whether we keep an item for account, or any item when account is null.
// A lookup, not a search: the search's item proxies leave bytes behind in
// GIO. What it reads is wiped at once.
Result<bool> anyItem(const char* account) {
  if (Status bus = sessionBus(); !bus) return fail(bus.error());
  GError* raw = nullptr;
  gchar* found = account != nullptr
                     ? secret_password_lookup_sync(schema(), nullptr, &raw, "account", account, nullptr)
                     : secret_password_lookup_sync(schema(), nullptr, &raw, nullptr);
  GErrorPtr err(raw);
  if (err) return fail(why(err.get()));
  const bool any = found != nullptr;
  secret_password_free(found);
  return any;
}

}  // namespace

Status Answers() {
  auto any = anyItem(nullptr);
  if (!any) return fail(any.error());
  return {};
}

Result<bool> Holds(const std::string& account) { return anyItem(account.c_str()); }

Status Store(const std::string& account, const std::string& password) {
  if (auto cleared = Forget(); !cleared) return fail(cleared.error());
  GError* raw = nullptr;
  const std::string label = "Orvalis password for " + account;
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &raw,
                             "account", account.c_str(), nullptr);
  GErrorPtr err(raw);
  if (err) return fail(why(err.get()));
  return {};
}

Result<std::optional<std::string>> Load(const std::string& account) {
  if (Status bus = sessionBus(); !bus) return fail(bus.error());
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "account", account.c_str(), nullptr);
  GErrorPtr err(raw);
  if (err) return fail(why(err.get()));
  if (found == nullptr) return std::optional<std::string>();
  std::optional<std::string> password(found);
  secret_password_free(found);  // wipes it
  return password;
}

Result<bool> Forget() {
  if (Status bus = sessionBus(); !bus) return fail(bus.error());
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, nullptr);
  GErrorPtr err(raw);
  if (err) return fail(why(err.get()));
  return removed != FALSE;
}

}  // namespace orvalis::keyring
