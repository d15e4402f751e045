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
