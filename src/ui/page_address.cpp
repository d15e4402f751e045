#include "ui/page_address.h"

#include <mutex>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/secret.h"

namespace orvalis::ui {
namespace {

std::mutex writtenMu;
std::string written;  // the file WritePageAddress made

}  // namespace

Result<std::string> NewPageKey() { return secret::RandomHex(kPageKeyBytes); }

std::string PageAddress(const std::string& base, const std::string& key) { return base + "/#key=" + key; }

std::optional<std::string> PageAddressPath() {
  auto dir = folders::UserRuntimeDir();
  if (!dir) return std::nullopt;
  return files::Join(*dir, "page-" + std::to_string(process::Id()) + ".url");
}

Result<std::string> WritePageAddress(const std::string& address) {
  auto path = PageAddressPath();
  if (!path) return fail("no folder for the page address: neither XDG_RUNTIME_DIR nor a home folder is known");
  if (auto made = files::MakeFolders(files::Parent(*path)); !made) return fail(made.error());
  if (auto done = files::ReplacePrivately(*path, address + "\n"); !done) return fail(done.error());
  std::lock_guard lock(writtenMu);
  written = *path;
  return *path;
}

void RemovePageAddress() {
  std::lock_guard lock(writtenMu);
  if (written.empty()) return;
  if (auto removed = files::Remove(written); !removed) log::Printf("[ui] warning: %s", removed.error().c_str());
  written.clear();
}

}  // namespace orvalis::ui
