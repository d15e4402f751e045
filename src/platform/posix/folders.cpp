#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace orvalis::folders {
namespace {

// XDG ignores relative paths in its variables.
bool usable(const char* v) { return v != nullptr && v[0] == '/'; }

// $variable, or home + fallback (the account's home from the user database
// when HOME is unset).
std::optional<std::string> xdgHomeDir(const char* variable, const char* fallback) {
  if (const char* xdg = std::getenv(variable); usable(xdg)) return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + fallback;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir) + fallback;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UserConfigDir() { return xdgHomeDir("XDG_CONFIG_HOME", "/.config"); }

std::optional<std::string> UserLogDir() {
  if (auto state = xdgHomeDir("XDG_STATE_HOME", "/.local/state")) return *state + "/zorvikhall/orvalis";
  return std::nullopt;
}

std::string MachineConfigDir() {
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"); dirs != nullptr) {
    std::string_view list(dirs);
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view entry = list.substr(0, colon);
      // Only the first absolute entry counts: conf::/opt/xdg gives /opt/xdg.
      if (!entry.empty() && entry.front() == '/') return std::string(entry);
      // Without this a last entry that is not absolute would loop forever: npos + 1 is 0, so
      // nothing would be removed.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return "/etc/xdg";
}

std::optional<std::string> UserRuntimeDir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); usable(run)) return std::string(run) + "/orvalis";
  if (auto config = UserConfigDir()) return *config + "/zorvikhall/orvalis";
  return std::nullopt;
}

}  // namespace orvalis::folders
