#include "platform/system.h"

#include <windows.h>

namespace orvalis::platform {

// GetVersionEx lies to programs without a manifest that names the newest
// system; ntdll's own call does not. Wine exports its version beside it.
std::string SystemText() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  std::string text = "Windows";
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                          : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (getVersion && getVersion(&v) == 0) {
    text += " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
            std::to_string(v.dwBuildNumber);
  }
  using WineVersionFn = const char*(CDECL*)();
  auto wine = ntdll ? reinterpret_cast<WineVersionFn>(
                          reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")))
                    : nullptr;
  if (wine) {
    if (const char* w = wine()) text += std::string(" (Wine ") + w + ")";
  }
  return text;
}

}  // namespace orvalis::platform
