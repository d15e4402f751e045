#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/win32/text.h"

namespace orvalis::folders {
namespace {

std::optional<std::string> fromEnvironment(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  // A variable set to nothing counts as missing, so the caller goes on to the known folder.
  if (v == nullptr || v[0] == L'\0') return std::nullopt;
  return win32::Utf8(v);
}

// Where the variable is missing (a service account, a stripped
// environment), the folder it normally names.
std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = win32::Utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::string> UserConfigDir() {
  if (auto v = fromEnvironment(L"APPDATA")) return v;
  return knownFolder(FOLDERID_RoamingAppData);
}

std::string MachineConfigDir() {
  if (auto v = fromEnvironment(L"PROGRAMDATA")) return *v;
  if (auto v = knownFolder(FOLDERID_ProgramData)) return *v;
  return "C:\\ProgramData";
}

std::optional<std::string> UserRuntimeDir() {
  auto local = fromEnvironment(L"LOCALAPPDATA");
  if (!local) local = knownFolder(FOLDERID_LocalAppData);
  if (!local) return std::nullopt;
  return *local + "\\zorvikhall\\orvalis";
}

// Local, not roaming: a log has no business following the user around.
std::optional<std::string> UserLogDir() { return UserRuntimeDir(); }

}  // namespace orvalis::folders
