#pragma once
// The one client every caller of the service goes through. One header, one
// implementation per system (libcurl here).
//
// Every request has time limits (Limits below) and a cap on the reply body;
// redirects are followed to http and https only, and never from https to
// http. No cookies, TLS verified, no extra headers but the validators of a
// conditional GET. The status code is never examined, the whole body is the
// answer, with one exception: a 304 to a conditional GET that sent
// validators. Connections, DNS answers and TLS
// sessions are kept and shared by every thread that calls, so a request to
// a host asked before usually needs no new handshake.
//
// Safe to call from many threads at once. Callers hold no lock of theirs
// across a call.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/form.h"
#include "util/result.h"

namespace orvalis::web {

// A request that runs out of any of these fails like any other network
// failure (the error text says which).
struct Limits {
  // Opening the connection (TCP and TLS).
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The whole request, redirects included.
  std::chrono::milliseconds total{std::chrono::seconds(30)};
  // Fewer than 1 byte a second for this long ends the request.
  std::chrono::milliseconds stall{std::chrono::seconds(10)};
  // A longer reply body fails with "reply too large"; no more than this is
  // ever held.
  std::size_t maxBody = 16u << 20;
};

// For a request that a caller repeats every second (the page's game lists):
// a late answer is useless once the next one is due.
inline constexpr Limits kQuickLimits{.total = std::chrono::seconds(5)};

// For the account and notice answers (login, sign-up, validation, version,
// message of the day): a few short fields or one line, never near this.
inline constexpr Limits kShortAnswerLimits{.maxBody = 64u << 10};

// The error text (after the request's own prefix) when the body passed
// Limits::maxBody.
inline constexpr std::string_view kReplyTooLarge = "reply too large";

// Form fields; std::map keeps them in alphabetical order of their keys.
using Form = std::map<std::string, std::string>;

// "key=value&..." with values escaped as in URL queries (space as "+").
using ::orvalis::EncodeForm;
using ::orvalis::QueryEscape;

// Where a failed request broke, for telling the player what to do about it:
// every failure of Get, PostForm, GetConditional and KeptList::Get carries
// one as its Result's kind (FailureOf). NotService is a reply no service
// sends (too large, a redirect not followed); a caller that cannot decode
// a body names it so too.
enum class Failure : int { None = 0, Unreachable, Timeout, Tls, NotService };

template <class T>
[[nodiscard]] Failure FailureOf(const Result<T>& r) {
  return r.ok() ? Failure::None : static_cast<Failure>(r.kind());
}

// The whole reply body, or the text that callers log or reply as %v
// ("Get \"URL\": why").
Result<std::string> Get(const std::string& url, const Limits& limits = {});
// POST with Content-Type application/x-www-form-urlencoded.
Result<std::string> PostForm(const std::string& url, const Form& form, const Limits& limits = {});

// ---- conditional GET, for lists that are fetched again and again

// What a reply said about the version of its body (ETag, Last-Modified),
// exactly as sent; empty when it said nothing or something unusable.
struct Validators {
  std::string etag;
  std::string lastModified;

  [[nodiscard]] bool empty() const { return etag.empty() && lastModified.empty(); }
  friend bool operator==(const Validators&, const Validators&) = default;
};

struct ConditionalReply {
  // A 304 to the validators sent: the body is empty, the last one stands.
  bool notModified = false;
  std::string body;
  Validators validators;  // this reply's
};

// GET sending `known` as If-None-Match / If-Modified-Since (neither when
// empty). Only a 304 to a request that sent validators is notModified; any
// other status, a 304 without validators sent included, is a body as Get
// gives it. Errors read as Get's.
Result<ConditionalReply> GetConditional(const std::string& url, const Validators& known, const Limits& limits = {});

// The last body of one list and its validators: each Get sends them, and a
// 304 gives that body again, the same bytes a 200 would have carried. A
// reply without validators is not kept: the next request asks without
// them. A failure keeps what was kept. Safe from many threads at once;
// no lock is held during the request.
class KeptList {
 public:
  KeptList() = default;
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;

  // The body of url's reply, or the error text as Get gives it. A
  // different url than last time starts afresh.
  Result<std::shared_ptr<const std::string>> Get(const std::string& url, const Limits& limits = {});

 private:
  std::mutex mu_;  // a leaf
  std::string url_;
  Validators validators_;
  std::shared_ptr<const std::string> body_;  // set exactly when validators_ are not empty
};

}  // namespace orvalis::web
