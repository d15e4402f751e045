#pragma once
// Deployment data: the built-in rows of the third party bot table and the
// address rewrite table. A deployment replaces them here.

#include <string>
#include <unordered_map>

namespace orvalis::builtin {

std::unordered_map<std::string, std::string> ThirdPartyBots();
std::unordered_map<std::string, std::string> AddressRewrites();

}  // namespace orvalis::builtin
