#include "ui/config.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "util/json_fields.h"
#include "util/json_parse.h"

namespace orvalis::ui {
namespace {

constexpr const char* kFileName = "cfg.json";
// The file holds one short object; anything longer is not ours, and is
// never read whole (a huge or endless file would take the memory).
constexpr std::size_t kMaxConfigBytes = 4096;

void warnWrite(const std::string& err) { log::Printf("[cfg] warning: error writing config: %s", err.c_str()); }

std::string inSubFolder(const std::string& base) {
  return files::Join(files::Join(files::Join(base, "zorvikhall"), "orvalis"), kFileName);
}

}  // namespace

std::optional<std::string> UserConfigPath() {
  auto dir = folders::UserConfigDir();
  if (!dir) return std::nullopt;
  return inSubFolder(*dir);
}

std::string MachineConfigPath() { return inSubFolder(folders::MachineConfigDir()); }

std::string EncodeConfig(const Config& c) {
  return nlohmann::ordered_json{{"no_broadcast", c.NoBroadcast}}.dump();
}

Config ReadConfig() {
  Result<std::string> content = std::string();
  if (auto user = UserConfigPath(); user && files::Exists(*user)) {
    content = files::ReadRegularFile(*user, kMaxConfigBytes);
  } else if (std::string machine = MachineConfigPath(); files::Exists(machine)) {
    // Any user may be able to create the machine-wide folder; only a file an
    // administrator or the system wrote counts.
    content = files::ReadMachineFile(machine, kMaxConfigBytes);
  } else {
    return {};
  }

  if (!content) {
    log::Printf("[cfg] warning: error reading config: %s", content.error().c_str());
    return {};
  }
  return decodeConfig(*content);
}

Config decodeConfig(std::string_view content) {
  auto warn = [](const std::string& why) {
    log::Printf("[cfg] warning: error reading config: %s", why.c_str());
  };
  auto parsed = parseOutsideJson(content);
  if (!parsed) {
    warn(parsed.error());
    return {};
  }
  const nlohmann::json& doc = *parsed;
  Config c;
  if (!doc.is_object()) {
    warn(std::string("expected a JSON object, got ") + doc.type_name());
    return {};
  }
  // readField takes null for absent; here it is a value that is no boolean.
  if (auto it = doc.find("no_broadcast"); it != doc.end() && it->is_null()) {
    warn("\"no_broadcast\": expected a boolean, got null");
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
    warnWrite("no per-user configuration folder is known");
    return;
  }
  // The folders must exist first, because the replacement starts as a temporary file beside the
  // target. If making them fails, the replacement is skipped and that first error is logged.
  Status written = files::MakeFolders(files::Parent(*target));
  if (written) written = files::ReplaceAtomically(*target, data);
  if (!written) warnWrite(written.error());
}

}  // namespace orvalis::ui
