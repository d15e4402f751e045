#pragma once
// The game's packets first: when the relay's threads and the rest of the
// program (the window and its web processes, the loopback server, the list
// poller) want the CPU at the same time, the relay gets it.
//
// Linux: the rest gives way, with a higher nice value, which a thread may
// take without privileges and which the threads and child processes it
// starts later inherit; the relay keeps the program's own priority. Nothing
// takes a nice value back down without privileges, so the relay's threads
// are started from a thread kept at the program's priority.
// Windows: the relay's threads run above normal priority (no administrator
// rights needed); the rest stays normal.
//
// Threads: KeepGamePriority on the main thread at start; the others on any
// thread.

#include <functional>
#include <string_view>
#include <thread>

namespace orvalis::priority {

// How far above the relay's nice value everything else goes on Linux: the
// relay then gets about ten times their share of a busy core. Relative to
// the program's own, as it may have been started niced already.
inline constexpr int kYieldBy = 10;
// The highest nice value there is.
inline constexpr int kLowestNice = 19;

// Keeps a thread at the calling thread's priority, to start the relay's
// threads from (Linux; nothing elsewhere). Call once, before the caller
// yields, after the process's signal handling is set up (the kept thread
// inherits it).
void KeepGamePriority();

// Starts a thread that carries the game's packets (a tasks::Starter): on
// Linux from the kept thread (directly when none is kept), on Windows above
// normal priority. Throws std::system_error as std::thread does.
std::thread StartForGame(std::string_view name, std::function<void()> fn);

// The calling thread gives way to the game's packets, and on Linux so does
// everything it starts from now on: kYieldBy above the kept thread's nice
// value (the caller's own when none is kept), at most kLowestNice. Once per
// thread; later calls on it change nothing.
void YieldToGame();

// The calling thread's priority as the system states it (the nice value on
// Linux, the thread priority on Windows), for tests and benchmarks.
[[nodiscard]] int ThisThreadPriority();

}  // namespace orvalis::priority
