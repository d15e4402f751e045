#pragma once
// Writes the calling thread's stack into the log, one frame per line. Used
// where an unexpected failure is caught and the program goes on.

namespace orvalis {

void DumpStackToLog();

}  // namespace orvalis
