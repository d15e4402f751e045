#include "platform/system.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "util/text.h"

namespace orvalis::platform {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Debian names its point release only in /etc/debian_version; other
// systems say who they are in os-release.
std::string distribution() {
  const std::string debian(trimSpace(readFile("/etc/debian_version")));
  if (!debian.empty()) return "Debian " + debian;
  std::istringstream release(readFile("/etc/os-release"));
  for (std::string line; std::getline(release, line);) {
    std::string_view v(line);
    if (v.rfind("PRETTY_NAME=", 0) != 0) continue;
    v.remove_prefix(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return std::string(v);
  }
  return "Linux";
}

}  // namespace

std::string SystemText() {
  std::string text = distribution();
  utsname u{};
  if (::uname(&u) == 0) text += std::string(" (") + u.sysname + " " + u.release + " " + u.machine + ")";
  return text;
}

}  // namespace orvalis::platform
