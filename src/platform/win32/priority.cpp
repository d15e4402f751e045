#include "platform/priority.h"

#include <windows.h>

namespace orvalis::priority {

// Windows threads take no priority from the thread that starts them: each
// relay thread raises itself.
void KeepGamePriority() {}

std::thread StartForGame(std::string_view, std::function<void()> fn) {
  return std::thread([fn = std::move(fn)] {
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    fn();
  });
}

void YieldToGame() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_NORMAL); }

int ThisThreadPriority() { return ::GetThreadPriority(::GetCurrentThread()); }

}  // namespace orvalis::priority
