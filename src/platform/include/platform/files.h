#pragma once
// Small files in the configuration folders: read whole, and replaced whole
// so that a crash or power loss leaves either the old or the new content.
// Paths are UTF-8; errors are texts ("open <path>: <reason>").

#include <string>
#include <string_view>

namespace orvalis::files {

// folder + the system's separator + name.
[[nodiscard]] std::string Join(std::string_view folder, std::string_view name);
// The folder part of path (everything before its last separator).
[[nodiscard]] std::string Parent(std::string_view path);

[[nodiscard]] bool Exists(const std::string& path);
bool ReadAll(const std::string& path, std::string& out, std::string& err);

// Creates path and every missing parent (0755 where modes are kept).
bool MakeFolders(const std::string& path, std::string& err);

// Writes data to a new file beside path, flushes it to disk, then puts it
// in path's place in one step (0644 where modes are kept). The folder must
// exist.
bool ReplaceAtomically(const std::string& path, std::string_view data, std::string& err);

}  // namespace orvalis::files
