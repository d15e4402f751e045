#pragma once
// What the logger needs from the system: one per system, beside the shared
// formatting and escaping in log.cpp.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "util/result.h"

namespace orvalis::log::os {

// Writes one whole line to standard error in one call, so that lines stay
// whole across threads; a line that cannot be written is dropped.
void WriteLine(const std::string& line);
// The local time of t, thread-safely.
void LocalTime(std::time_t t, std::tm& out);

// The log file. A descriptor or handle; kNoFile when none is open.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Opens path for appending, creating it for the user alone (0600; on
// Windows the user's folders are the user's alone), shared with other
// instances that append and rotate it. Not inherited by child processes.
Result<FileHandle> OpenAppend(const std::string& path);
// Appends one whole line in one write, so that lines of other threads and
// other instances never land inside it.
Status Append(FileHandle f, const std::string& line);
void Close(FileHandle f);
[[nodiscard]] std::optional<std::uint64_t> Size(FileHandle f);
// Holds other instances' rotations of the same file off; false when the
// system would not lock it (the rotation goes on: it costs a file at worst).
bool Lock(FileHandle f);
void Unlock(FileHandle f);
// Whether path still names the open file f (another instance may have
// rotated it away).
[[nodiscard]] bool SameFile(FileHandle f, const std::string& path);
// Moves from to to, replacing to. A missing from is no failure.
void Rename(const std::string& from, const std::string& to);
// A program started with standard error closed gets /dev/null there (and on
// standard input and output), so that no file of its own takes descriptor 2
// and gets every line written into it. Nothing on Windows.
void KeepStandardStreams();

}  // namespace orvalis::log::os
