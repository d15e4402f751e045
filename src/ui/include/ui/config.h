#pragma once
// The one user setting, kept in "cfg.json" under zorvikhall/orvalis of the
// per-user configuration folder (read first) or the machine-wide one (only
// ever read). Read anew whenever it is needed; nothing is cached.
//
// Threads: any; the functions share no state in memory.

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::ui {

struct Config {
  bool NoBroadcast = false;

  // Replaces the per-user file whole: a temporary file in the same folder
  // renamed over it, so a crash never leaves a cut file. Failures are logged.
  void Write() const;
};

// The stored setting, or the default; never fails. Unreadable or malformed
// files are logged, and so is a file that is no regular file, is longer
// than 4 KiB, or (the machine-wide one) was not put there by an
// administrator or the system.
[[nodiscard]] Config ReadConfig();
// ReadConfig's decoding of the file's bytes; default when they are not a
// JSON object whose "no_broadcast" is a boolean or absent (logged).
[[nodiscard]] Config decodeConfig(std::string_view content);

// ".../zorvikhall/orvalis/cfg.json" under the per-user and machine-wide
// folders; the first is absent when no per-user folder is known.
[[nodiscard]] std::optional<std::string> UserConfigPath();
[[nodiscard]] std::string MachineConfigPath();

// {"no_broadcast":false}, as written to the file and replied to the page.
[[nodiscard]] std::string EncodeConfig(const Config& c);

}  // namespace orvalis::ui
