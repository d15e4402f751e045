/*
 * Finds, decodes and rewrites the small JSON settings file. ReadConfig picks one path and passes
 * the bytes to decodeConfig, which falls back to the defaults on bad input; Write encodes the
 * setting and replaces only the per-user file. Problems end in the log, not with the caller.
 */
#include "ui/config.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "util/json_fields.h"

namespace orvalis::ui {
namespace {

constexpr const char* kFileName = "cfg.json";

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
  std::string path;
  // The first file that exists decides. If the per-user file exists but can't be read or decoded,
  // the result is the default, not the machine-wide setting.
  if (auto user = UserConfigPath(); user && files::Exists(*user)) {
    path = *user;
  } else if (std::string machine = MachineConfigPath(); files::Exists(machine)) {
    path = machine;
  } else {
    return {};
  }

  auto content = files::ReadAll(path);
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
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    warn(e.what());
    return {};
  }
  Config c;
  // A file holding just null means the defaults and, unlike other non-objects, logs no warning.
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
  // An absent or null key arrives here as an empty optional and keeps the default.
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
