#include "window/window.h"

namespace orvalis::window {
namespace {

// "scheme://host:port" in lower case, or empty when the address has no
// authority or carries user information (which could hide the real host).
std::string origin(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  auto end = uri.find_first_of("/?#", colon + 3);
  std::string_view authority = uri.substr(colon + 3, end == std::string_view::npos ? end : end - colon - 3);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string out(uri.substr(0, colon + 3));
  out.append(authority);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool StaysOnPage(std::string_view page, std::string_view target) {
  std::string own = origin(page);
  return !own.empty() && origin(target) == own;
}

bool IsPageAddress(std::string_view page, std::string_view target) {
  if (!StaysOnPage(page, target)) return false;
  // Path and query, without the fragment; "" is "/".
  auto rest = [](std::string_view uri) {
    uri = uri.substr(0, uri.find('#'));
    auto start = uri.find_first_of("/?", uri.find("://") + 3);
    std::string_view tail = start == std::string_view::npos ? std::string_view{} : uri.substr(start);
    return std::string(tail.empty() || tail.front() == '?' ? "/" : "") + std::string(tail);
  };
  return rest(page) == rest(target);
}

}  // namespace orvalis::window
