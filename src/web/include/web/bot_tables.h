#pragma once
// Process-wide third party bot and address tables.
//
// ThirdPartyBotMap: bot address (dotted decimal) -> location label, behind
// thirdPartyMu. IPRewrite: "addr:port" -> "addr:port" to connect to instead;
// filled before main runs and never changed, so it is read without a lock.
// Lock order: session lock, then a Host's mutex, then thirdPartyMu.

#include <string>
#include <unordered_map>

namespace orvalis {

// The label of a bot address, or empty text.
std::string GetThirdPartyBot(const std::string& ip);

// The rewrite table; the empty string when the key has no row.
const std::unordered_map<std::string, std::string>& IPRewrite();

// The loader task body: fetches websiteBaseURL + "/velbrook/orvalis_thirdpartymap.php"
// and adds or replaces rows. Silent on failure.
void LoadThirdPartyBots(const std::string& websiteBaseURL);
// The loader's parsing of a fetched body: every line that is exactly
// "address label" (one space) adds or replaces that row.
void loadThirdPartyBotsFrom(const std::string& body);

// Tests: put ThirdPartyBotMap back to its built-in rows / add a row / copy it.
void ResetThirdPartyBotsForTest();
std::unordered_map<std::string, std::string> ThirdPartyBotsForTest();
void SetThirdPartyBotForTest(const std::string& ip, const std::string& label);

}  // namespace orvalis
