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

}  // namespace

std::optional<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); usable(xdg)) return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  // No HOME: the account's home folder from the user database.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir) + "/.config";
  }
  return std::nullopt;
}

std::string MachineConfigDir() {
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"); dirs != nullptr) {
    std::string_view list(dirs);
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view entry = list.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') return std::string(entry);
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
