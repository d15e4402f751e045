#pragma once
// Names the calling thread, so that per-thread tools (top -H, /proc/<pid>/task,
// the benchmarks' breakdown) tell the client's tasks apart. Names longer than
// the system allows (15 bytes on Linux) are cut.

namespace orvalis::threads {

void SetName(const char* name);

}  // namespace orvalis::threads
