#pragma once
// Small files in the configuration folders: read whole, and replaced whole
// so that a crash or power loss leaves either the old or the new content.
// Paths are UTF-8; error texts read "open <path>: <reason>".

#include <string>
#include <string_view>

#include "util/result.h"

namespace orvalis::files {

// folder + the system's separator + name.
[[nodiscard]] std::string Join(std::string_view folder, std::string_view name);
// The folder part of path (everything before its last separator).
[[nodiscard]] std::string Parent(std::string_view path);

[[nodiscard]] bool Exists(const std::string& path);
// The whole content.
Result<std::string> ReadAll(const std::string& path);
// The whole content of a small file that anyone may have put there: only a
// regular file (no FIFO, device or folder, and a symbolic link or other
// reparse point at path is not followed), at most maxBytes of it ("read
// <path>: larger than N bytes" otherwise), never waiting on what it opens.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);
// The same for a machine-wide file, which counts only when an administrator
// or the system put it there: its owner is root or the calling user on
// Linux; on Windows the Administrators group, the built-in Administrator
// account, SYSTEM, TrustedInstaller (the owner of whatever an elevated
// administrator or an installer writes; a file any user made is that
// user's) or this user when an administrator (platform/win32/file_owner.h).
// Any other owner fails with "<path>: owned by ...".
Result<std::string> ReadMachineFile(const std::string& path, std::size_t maxBytes);

// Creates path and every missing parent (0755 where modes are kept).
Status MakeFolders(const std::string& path);

// Writes data to a new file beside path, flushes it to disk, then puts it
// in path's place in one step (0644 where modes are kept). The folder must
// exist.
Status ReplaceAtomically(const std::string& path, std::string_view data);
// The same for a file that only the calling user may read (0600 on Linux;
// on Windows the folders of one user are the user's alone).
Status ReplacePrivately(const std::string& path, std::string_view data);

// Removes the file; one that is already gone is no failure.
Status Remove(const std::string& path);

}  // namespace orvalis::files
