#include "platform/stackdump.h"

#include <windows.h>
#include <dbghelp.h>

#include <mutex>

#include "platform/log.h"

namespace orvalis {
namespace {

constexpr int kMaxFrames = 64;

// dbghelp is single-threaded: every call goes through this lock.
std::mutex& dbghelpMu() {
  static std::mutex mu;
  return mu;
}

bool symbolsReady(HANDLE process) {
  static bool ready = [process] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    return ::SymInitialize(process, nullptr, TRUE) != 0;
  }();
  return ready;
}

}  // namespace

void DumpStackToLog() {
  void* frames[kMaxFrames];
  const USHORT n = ::CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
  log::Printf("stack trace (%d frames):", static_cast<int>(n));

  std::lock_guard lock(dbghelpMu());
  HANDLE process = ::GetCurrentProcess();
  const bool symbols = symbolsReady(process);
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  for (USHORT i = 0; i < n; ++i) {
    const auto addr = reinterpret_cast<DWORD64>(frames[i]);
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(storage);
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = MAX_SYM_NAME;
    DWORD64 offset = 0;
    if (symbols && ::SymFromAddr(process, addr, &offset, sym)) {
      log::Printf("  #%d %s+0x%llx [%p]", static_cast<int>(i), sym->Name,
                  static_cast<unsigned long long>(offset), frames[i]);
    } else {
      log::Printf("  #%d %p", static_cast<int>(i), frames[i]);
    }
  }
}

}  // namespace orvalis
