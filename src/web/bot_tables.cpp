#include "web/bot_tables.h"

#include <mutex>
#include <vector>

#include "platform/log.h"
#include "util/text.h"
#include "web/builtin_tables.h"
#include "web/web_client.h"

namespace orvalis {
namespace {

std::mutex thirdPartyMu;

// Returns an unguarded reference, so callers hold thirdPartyMu for as long as they use it.
std::unordered_map<std::string, std::string>& ThirdPartyBotMap() {
  static std::unordered_map<std::string, std::string> table = builtin::ThirdPartyBots();
  return table;
}

// Built during static initialisation, before main runs; never written after.
const std::unordered_map<std::string, std::string> kIPRewrite = builtin::AddressRewrites();

}  // namespace

std::string GetThirdPartyBot(const std::string& ip) {
  std::lock_guard lock(thirdPartyMu);
  auto it = ThirdPartyBotMap().find(ip);
  return it == ThirdPartyBotMap().end() ? std::string() : it->second;
}

const std::unordered_map<std::string, std::string>& IPRewrite() { return kIPRewrite; }

void LoadThirdPartyBots(const std::string& websiteBaseURL) {
  // Fetched before the lock is taken, so a slow reply does not hold up lookups.
  auto r = web::Get(websiteBaseURL + "/velbrook/orvalis_thirdpartymap.php");
  if (!r.ok()) return;
  loadThirdPartyBotsFrom(*r);
}

void loadThirdPartyBotsFrom(const std::string& body) {
  std::lock_guard lock(thirdPartyMu);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Split at every single space: a row is exactly "address label", so a
    // lone trailing or leading space gives no row either.
    auto parts = splitAll(line, ' ');
    if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty()) {
      log::Printf("[main] load third party bot: %s -> %s", parts[0].c_str(), parts[1].c_str());
      ThirdPartyBotMap()[parts[0]] = parts[1];
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void ResetThirdPartyBotsForTest() {
  std::lock_guard lock(thirdPartyMu);
  ThirdPartyBotMap() = builtin::ThirdPartyBots();
}

std::unordered_map<std::string, std::string> ThirdPartyBotsForTest() {
  std::lock_guard lock(thirdPartyMu);
  return ThirdPartyBotMap();
}

void SetThirdPartyBotForTest(const std::string& ip, const std::string& label) {
  std::lock_guard lock(thirdPartyMu);
  ThirdPartyBotMap()[ip] = label;
}

}  // namespace orvalis
