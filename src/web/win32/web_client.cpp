// The service client on Windows: WinHTTP, so requests go through the
// system's TLS, certificate store and proxy settings as Windows users
// expect. One session is shared by every thread: WinHTTP keeps its
// connections alive and reuses them across requests to the same server.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <chrono>
#include <memory>

#include "../conditional.h"
#include "platform/win32/text.h"
#include "web/web_client.h"

namespace orvalis::web {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

HINTERNET session() {
  static InternetHandle s([] {
    // The system's proxy settings, including automatic configuration where
    // the system supports it; older systems take the WinHTTP default. No
    // agent name: requests carry no User-Agent, as libcurl's on Linux.
    HINTERNET h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h) {
      h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (h) {
      // Redirects are followed by Request below, by the same rules as on
      // Linux, whatever this system's WinHTTP would do with them.
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }
    return h;
  }());
  return s.h;
}

std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply could not be read";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "not an http or https address";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's TLS certificate or connection was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS connection to the server could not be set up";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect not followed";
    default:
      break;
  }
  wchar_t* msg = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&msg),
                             0, nullptr);
  std::string text = n > 0 && msg ? win32::Utf8(std::wstring_view(msg, n)) : std::string();
  if (msg) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text.empty() ? "WinHTTP error " + std::to_string(code) : text;
}

// Where a WinHTTP call broke, as the player is told.
Failure failureOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return Failure::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Failure::Tls;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_REDIRECT_FAILED:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return Failure::NotService;
    default:
      return Failure::Unreachable;
  }
}

constexpr int kMaxRedirects = 10;

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// True when url starts with "scheme:" (any case).
bool hasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// Where a redirect from base to location leads, as an absolute http or
// https address; none for any other scheme.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::size_t i = 0;
  while (i < location.size() && isSchemeChar(location[i])) ++i;
  if (i > 0 && i < location.size() && location[i] == ':' && std::isalpha(static_cast<unsigned char>(location[0]))) {
    if (hasScheme(location, "http") || hasScheme(location, "https")) return location;
    return std::nullopt;
  }
  const std::size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  if (location.rfind("//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
  const std::size_t hostEnd = std::min(base.find_first_of("/?#", schemeEnd + 3), base.size());
  const std::string origin = base.substr(0, hostEnd);
  if (!location.empty() && location[0] == '/') return origin + location;
  // Relative to the base's folder.
  std::string path = base.substr(hostEnd, base.find_first_of("?#", hostEnd) - hostEnd);
  path = path.empty() ? "/" : path.substr(0, path.rfind('/') + 1);
  return origin + path + location;
}

// "scheme://host:port" of url, the port written out and the host in lower
// case; empty when url does not parse.
std::string originOf(const std::string& url) {
  const std::wstring wurl = win32::Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) return {};
  std::string origin = win32::Utf8(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)) + "://" +
                       win32::Utf8(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength)) + ":" +
                       std::to_string(parts.nPort);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// One request with its limits. Every blocking WinHTTP call is bounded by
// what is left of the whole request's time and by the stall limit, so no
// call can outlive either.
class Request {
 public:
  Request(const Limits& limits) : limits_(limits), deadline_(Clock::now() + limits.total) {}

  struct Reply {
    DWORD status = 0;
    std::string location;  // of a redirect; empty when none
    std::string body;
    Validators validators;
  };

  // The last reply of the chain. `send` goes out with every request of it.
  Result<Reply> Run(const std::string& url, const std::string* postBody, const Validators* send = nullptr) {
    send_ = send;
    Result<Reply> r = follow(url, postBody);
    if (!r) {
      return fail(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + r.error(),
                  static_cast<int>(failure_));
    }
    return r;
  }

 private:
  // Bounds the next blocking calls by what is left of the request's time and
  // by the stall limit; false when the request's time is up.
  bool arm(HINTERNET request, bool connecting) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    // A timeout of these calls then means the whole request's time ran out,
    // even when it fires a little early (Wine's does).
    byTotal_ = left <= limits_.stall && (!connecting || left <= limits_.connect);
    const int ms = static_cast<int>(std::max<long long>(std::min(left, limits_.stall).count(), 0));
    if (ms <= 0) return false;
    int connectMs = connecting ? std::min<int>(ms, static_cast<int>(limits_.connect.count())) : ms;
    ::WinHttpSetTimeouts(request, connectMs, connectMs, ms, ms);
    DWORD response = static_cast<DWORD>(ms);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
    return true;
  }

  std::string timedOut() {
    failure_ = Failure::Timeout;
    return "timed out after " + std::to_string(limits_.total.count()) + " ms";
  }

  // Up to kMaxRedirects redirects, to http and https only and never from
  // https to http. As browsers and libcurl do, a POST answered with 301,
  // 302 or 303 goes on as a GET; the chain of a POST stays on the scheme,
  // host and port it was sent to, or ends.
  Result<Reply> follow(const std::string& url, const std::string* postBody) {
    std::string at = url;
    const std::string postOrigin = postBody ? originOf(url) : std::string();
    for (int followed = 0;; ++followed) {
      Result<Reply> r = exchange(at, postBody);
      if (!r) return r.failure();
      const DWORD status = r->status;
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || r->location.empty()) return r;
      failure_ = Failure::NotService;
      if (followed == kMaxRedirects) return fail("more than " + std::to_string(kMaxRedirects) + " redirects");
      std::optional<std::string> next = resolveLocation(at, r->location);
      if (!next) return fail("redirect to \"" + r->location + "\" not followed");
      if (hasScheme(at, "https") && !hasScheme(*next, "https")) return fail("redirect from https to http refused");
      if (!postOrigin.empty() && originOf(*next) != postOrigin) {
        return fail("redirect of a POST to another origin refused");
      }
      failure_ = Failure::Unreachable;
      if (status != 307 && status != 308) postBody = nullptr;
      at = std::move(*next);
    }
  }

  Result<Reply> exchange(const std::string& url, const std::string* postBody) {
    HINTERNET s = session();
    if (!s) return fail("WinHttpOpen: " + errorText(::GetLastError()));

    const std::wstring wurl = win32::Wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      return fail(errorText(::GetLastError()));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail("not an http or https address");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle connection(::WinHttpConnect(s, host.c_str(), parts.nPort, 0));
    if (!connection.h) return fail(errorText(::GetLastError()));
    InternetHandle request(::WinHttpOpenRequest(connection.h, postBody ? L"POST" : L"GET", path.c_str(),
                                                nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) return fail(errorText(::GetLastError()));
    // No cookies are kept between requests.
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
    // Without an agent name the session adds no User-Agent; an empty
    // replacement removes one all the same, whatever this WinHTTP does (it
    // fails when there is none, which is what is wanted).
    ::WinHttpAddRequestHeaders(request.h, L"User-Agent:", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_REPLACE);

    if (!arm(request.h, true)) return fail(timedOut());
    std::wstring headers;
    if (postBody) headers += L"Content-Type: application/x-www-form-urlencoded\r\n";
    if (send_ && !send_->etag.empty()) headers += L"If-None-Match: " + win32::Wide(send_->etag) + L"\r\n";
    if (send_ && !send_->lastModified.empty()) {
      headers += L"If-Modified-Since: " + win32::Wide(send_->lastModified) + L"\r\n";
    }
    void* data = postBody ? const_cast<char*>(postBody->data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD size = postBody ? static_cast<DWORD>(postBody->size()) : 0;
    if (!::WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1), data, size, size, 0)) {
      return fail(callFailed(::GetLastError()));
    }
    if (!arm(request.h, false)) return fail(timedOut());
    if (!::WinHttpReceiveResponse(request.h, nullptr)) return fail(callFailed(::GetLastError()));

    Reply reply;
    DWORD statusSize = sizeof reply.status;
    ::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &reply.status, &statusSize, WINHTTP_NO_HEADER_INDEX);
    reply.location = textHeader(request.h, WINHTTP_QUERY_LOCATION);
    reply.validators.etag = usableValidator(textHeader(request.h, WINHTTP_QUERY_ETAG));
    reply.validators.lastModified = usableValidator(textHeader(request.h, WINHTTP_QUERY_LAST_MODIFIED));
    // A 304 may announce the length of the body it does not send.
    const std::optional<std::uint64_t> announced =
        reply.status == 304 ? std::nullopt : contentLength(request.h);

    // Fewer than one byte a second over a stall period aborts the request.
    auto windowStart = Clock::now();
    std::size_t windowBytes = 0;
    const auto minBytes = static_cast<std::size_t>(
        std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count(), 1));
    std::string& body = reply.body;
    char buf[64 * 1024];
    for (;;) {
      if (!arm(request.h, false)) return fail(timedOut());
      // A read asks only for what has arrived: a read of more may wait for
      // all of it (Wine's does), and a dripping body would then hold the
      // loop, and its limits, until it ends.
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request.h, &available)) return fail(callFailed(::GetLastError()));
      DWORD n = 0;
      if (available > 0 &&
          !::WinHttpReadData(request.h, buf, std::min<DWORD>(available, sizeof buf), &n)) {
        return fail(callFailed(::GetLastError()));
      }
      if (n == 0) break;
      if (body.size() + n > limits_.maxBody) {
        failure_ = Failure::NotService;
        return fail("reply too large");
      }
      body.append(buf, n);
      windowBytes += n;
      auto now = Clock::now();
      if (now - windowStart >= limits_.stall) {
        if (windowBytes < minBytes) {
          failure_ = Failure::Timeout;
          return fail("reply too slow: fewer than 1 byte a second");
        }
        windowStart = now;
        windowBytes = 0;
      }
    }
    // Wine's WinHTTP ends a body cut off by a reset as if it were whole.
    if (announced && body.size() < *announced) return fail(errorText(ERROR_WINHTTP_CONNECTION_ERROR));
    return reply;
  }

  std::string callFailed(DWORD code) {
    // Wine reports a receive timeout over TLS with the socket's own code.
    const bool timeout = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
    failure_ = timeout ? Failure::Timeout : failureOf(code);
    if (timeout && (byTotal_ || Clock::now() >= deadline_)) return timedOut();
    if (timeout) return "no data for " + std::to_string(limits_.stall.count()) + " ms";
    return errorText(code);
  }

  // The Content-Length header, when there is one. Read as text: Wine's
  // WinHTTP has no 64-bit number form.
  static std::optional<std::uint64_t> contentLength(HINTERNET request) {
    wchar_t text[32];
    DWORD bytes = sizeof text;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    const std::size_t n = bytes / sizeof(wchar_t);
    if (n == 0) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (text[i] < L'0' || text[i] > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
    }
    return value;
  }

  // A header as text (Location, ETag, Last-Modified), empty when there is none.
  static std::string textHeader(HINTERNET request, DWORD query) {
    DWORD bytes = 0;
    ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    text.resize(bytes / sizeof(wchar_t));
    return win32::Utf8(text);
  }

  Limits limits_;
  const Validators* send_ = nullptr;
  Clock::time_point deadline_;
  bool byTotal_ = false;  // the calls armed last end with the request's time
  // Of the last failure; what is not said otherwise is a service not there.
  Failure failure_ = Failure::Unreachable;
};

}  // namespace

Result<std::string> Get(const std::string& url, const Limits& limits) {
  auto r = Request(limits).Run(url, nullptr);
  if (!r) return r.failure();
  return std::move(r->body);
}

Result<ConditionalReply> GetConditional(const std::string& url, const Validators& known, const Limits& limits) {
  const Validators* send = known.empty() ? nullptr : &known;
  auto r = Request(limits).Run(url, nullptr, send);
  if (!r) return r.failure();
  ConditionalReply reply;
  reply.notModified = send && r->status == 304;
  if (!reply.notModified) reply.body = std::move(r->body);
  reply.validators = std::move(r->validators);
  return reply;
}

Result<std::string> PostForm(const std::string& url, const Form& form, const Limits& limits) {
  const std::string body = EncodeForm(form);
  auto r = Request(limits).Run(url, &body);
  if (!r) return r.failure();
  return std::move(r->body);
}

}  // namespace orvalis::web
