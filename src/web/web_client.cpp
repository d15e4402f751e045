/*
 * Sends blocking GET and form POST requests through libcurl, with a new handle for each call. Get
 * and PostForm both end in perform, which returns either the collected body or an error text. An
 * HTTP error status such as 404 is not a failure here: its body comes back like any other.
 */
#include "web/web_client.h"

#include <curl/curl.h>

#include <mutex>

namespace orvalis::web {
namespace {

// curl_global_init is not thread-safe; run it once before the first handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Called once per chunk received; returning anything but the chunk's size would make libcurl abort
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

Response perform(const std::string& url, const std::string* postBody) {
  globalInit();
  Response r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "could not create an HTTP handle";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // A body is expected as sent, so no transparent decompression is asked for.
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so postBody must stay alive until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    const char* method = postBody ? "Post" : "Get";
    // errbuf starts zeroed, so an empty one means libcurl left no detail and the generic text is
    // used.
    r.error = std::string(method) + " \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // A transfer that broke off midway may have left part of a body.
    r.body.clear();
  }
  curl_easy_cleanup(curl);
  return r;
}

}  // namespace

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xC3 becomes "%C3".
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    // Even an empty key leaves a '=' in out, so only the first pair goes without '&'.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

Response Get(const std::string& url) { return perform(url, nullptr); }

Response PostForm(const std::string& url, const Form& form) {
  const std::string body = EncodeForm(form);
  return perform(url, &body);
}

}  // namespace orvalis::web
