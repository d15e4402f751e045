/*
 * Logs the calling thread's stack, one line per frame up to kMaxFrames, with raw addresses when
 * the symbol names can't be allocated.
 */
#include "platform/stackdump.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace orvalis {
namespace {

constexpr int kMaxFrames = 64;

}  // namespace

void DumpStackToLog() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  char** names = ::backtrace_symbols(frames, n);
  log::Printf("stack trace (%d frames):", n);
  for (int i = 0; i < n; ++i) {
    if (names) {
      log::Printf("  #%d %s", i, names[i]);
    } else {
      log::Printf("  #%d %p", i, frames[i]);
    }
  }
  // The array and its strings are one block, so a single free releases both.
  std::free(names);
}

}  // namespace orvalis
