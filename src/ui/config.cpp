#include "ui/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "platform/log.h"
#include "util/json_fields.h"

namespace orvalis::ui {
namespace {

constexpr const char* kSubFolder = "/zorvikhall/orvalis";
constexpr const char* kFileName = "cfg.json";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

void warnWrite(const std::string& err) { log::Printf("[cfg] warning: error writing config: %s", err.c_str()); }

// mkdir -p with the given mode for every folder it creates.
bool makeFolders(const std::string& path, std::string& err) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      err = sysError("mkdir", part, errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = "mkdir " + path + ": not a directory";
    return false;
  }
  return true;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool readFile(const std::string& path, std::string& out, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = sysError("open", path, errno);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::optional<std::string> UserConfigPath() {
  auto dir = folders::UserConfigDir();
  if (!dir) return std::nullopt;
  return *dir + kSubFolder + "/" + kFileName;
}

std::string MachineConfigPath() { return folders::MachineConfigDir() + kSubFolder + "/" + kFileName; }

std::string EncodeConfig(const Config& c) {
  return nlohmann::ordered_json{{"no_broadcast", c.NoBroadcast}}.dump();
}

Config ReadConfig() {
  std::string path;
  if (auto user = UserConfigPath(); user && fileExists(*user)) {
    path = *user;
  } else if (std::string machine = MachineConfigPath(); fileExists(machine)) {
    path = machine;
  } else {
    return {};
  }

  std::string content;
  if (std::string err; !readFile(path, content, err)) {
    log::Printf("[cfg] warning: error reading config: %s", err.c_str());
    return {};
  }
  return decodeConfig(content);
}

Config decodeConfig(std::string_view content) {
  auto warn = [](const std::string& why) {
    log::Printf("[cfg] warning: error reading config: %s", why.c_str());
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    warn(e.what());
    return {};
  }
  Config c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) {
    warn(std::string("expected a JSON object, got ") + doc.type_name());
    return {};
  }
  auto noBroadcast = readField<bool>(doc, "no_broadcast");
  if (!noBroadcast) {
    warn("\"no_broadcast\": " + noBroadcast.error());
    return {};
  }
  c.NoBroadcast = noBroadcast->value_or(c.NoBroadcast);
  return c;
}

void Config::Write() const {
  const std::string data = EncodeConfig(*this);
  auto target = UserConfigPath();
  if (!target) {
    warnWrite("no per-user configuration folder (HOME is not set)");
    return;
  }
  const std::string folder = target->substr(0, target->rfind('/'));
  std::string err;
  if (!makeFolders(folder, err)) {
    warnWrite(err);
    return;
  }

  std::string tmp = folder + "/." + kFileName + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    warnWrite(sysError("create", tmp, errno));
    return;
  }
  bool ok = ::fchmod(fd, kFileMode) == 0;
  if (!ok) err = sysError("chmod", tmp, errno);
  if (ok && !writeAll(fd, data)) {
    ok = false;
    err = sysError("write", tmp, errno != 0 ? errno : EIO);
  }
  // The data must be on disk before the rename makes it the file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = sysError("sync", tmp, errno);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysError("close", tmp, errno);
  }
  if (ok && ::rename(tmp.c_str(), target->c_str()) != 0) {
    ok = false;
    err = sysError("rename", *target, errno);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    warnWrite(err);
  }
}

}  // namespace orvalis::ui
