#include "platform/instance.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "platform/win32/text.h"

namespace orvalis::instance {
namespace {

std::mutex heldMu;
HANDLE held = nullptr;  // kept until the process ends

std::wstring markerName() {
  wchar_t user[257];
  DWORD size = 257;
  std::wstring name = L"Local\\zorvikhall-orvalis";
  if (::GetUserNameW(user, &size)) name += L"-" + std::wstring(user);
  return name;
}

}  // namespace

Result<bool> HoldFirst() {
  std::lock_guard lock(heldMu);
  if (held) return true;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, markerName().c_str());
  const DWORD error = ::GetLastError();
  if (!mutex) return fail("CreateMutex: " + win32::ErrorText(error));
  // The holder's handle keeps the mutex alive; ours must not, or the
  // holder's successor would find it still there.
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  held = mutex;
  return true;
}

}  // namespace orvalis::instance
