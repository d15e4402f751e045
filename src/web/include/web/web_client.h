#pragma once
// The one client every caller of the service goes through (libcurl).
//
// Defaults of the HTTP client: redirects followed, TLS verified, no cookies,
// no extra headers, no time limit. The status code is never examined: the
// whole body is the answer. Safe to call from many threads at once; each
// call uses its own handle. Callers hold no lock of theirs across a call.

#include <map>
#include <string>
#include <string_view>

namespace orvalis::web {

struct Response {
  std::string body;
  std::string error;  // empty on success; the text callers log or reply as %v
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// Form fields; std::map keeps them in alphabetical order of their keys.
using Form = std::map<std::string, std::string>;

// "key=value&..." with values escaped as in URL queries (space as "+").
[[nodiscard]] std::string EncodeForm(const Form& form);
[[nodiscard]] std::string QueryEscape(std::string_view value);

Response Get(const std::string& url);
// POST with Content-Type application/x-www-form-urlencoded.
Response PostForm(const std::string& url, const Form& form);

}  // namespace orvalis::web
