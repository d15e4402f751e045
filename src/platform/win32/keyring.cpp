#include "platform/keyring.h"

#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/text.h"

namespace orvalis::keyring {
namespace {

// One generic credential of the user's own; the account is its user name.
constexpr const wchar_t* kTarget = L"Orvalis/zorvikhall";

struct CredFreer {
  void operator()(CREDENTIALW* c) const {
    if (c->CredentialBlob != nullptr) ::SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
    ::CredFree(c);
  }
};

// The kept credential; none when there is none.
Result<std::unique_ptr<CREDENTIALW, CredFreer>> read() {
  CREDENTIALW* raw = nullptr;
  if (!::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return std::unique_ptr<CREDENTIALW, CredFreer>();
    return fail("reading the credential: " + win32::ErrorText(code));
  }
  return std::unique_ptr<CREDENTIALW, CredFreer>(raw);
}

bool isFor(const CREDENTIALW& c, const std::string& account) {
  return c.UserName != nullptr && win32::Utf8(c.UserName) == account;
}

}  // namespace

Status Answers() {
  auto kept = read();
  if (!kept) return fail(kept.error());
  return {};
}

Result<bool> Holds(const std::string& account) {
  auto kept = read();
  if (!kept) return fail(kept.error());
  return *kept && isFor(**kept, account);
}

Status Store(const std::string& account, const std::string& password) {
  std::wstring user = win32::Wide(account);
  std::vector<BYTE> blob(password.begin(), password.end());
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(kTarget);
  c.UserName = user.data();
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.data();
  // Kept for this user on this machine, not carried to other machines.
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const BOOL written = ::CredWriteW(&c, 0);
  const DWORD code = ::GetLastError();
  ::SecureZeroMemory(blob.data(), blob.size());
  if (!written) return fail("writing the credential: " + win32::ErrorText(code));
  return {};
}

Result<std::optional<std::string>> Load(const std::string& account) {
  auto kept = read();
  if (!kept) return fail(kept.error());
  if (!*kept || !isFor(**kept, account)) return std::optional<std::string>();
  const CREDENTIALW& c = **kept;
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(c.CredentialBlob), c.CredentialBlobSize));
}

Result<bool> Forget() {
  if (::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND) return false;
  return fail("removing the credential: " + win32::ErrorText(code));
}

}  // namespace orvalis::keyring
