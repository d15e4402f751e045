#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win32/text.h"

namespace orvalis::threads {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came with Windows 10 1607; on an older system (or a
// Wine without it) threads stay unnamed.
SetThreadDescriptionFn setDescription() {
  static const SetThreadDescriptionFn fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC p = kernel ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(p));
  }();
  return fn;
}

}  // namespace

void SetName(const char* name) {
  if (auto fn = setDescription()) fn(::GetCurrentThread(), win32::Wide(name).c_str());
}

}  // namespace orvalis::threads
