#pragma once
// The one client every caller of the service goes through. One header, one
// implementation per system (libcurl here).
//
// Every request has time limits (Limits below) and a cap on the reply body;
// redirects are followed to http and https only, and never from https to
// http. No cookies, no extra headers, TLS verified. The status code is never
// examined: the whole body is the answer. Connections, DNS answers and TLS
// sessions are kept and shared by every thread that calls, so a request to
// a host asked before usually needs no new handshake.
//
// Safe to call from many threads at once. Callers hold no lock of theirs
// across a call.

#include <chrono>
#include <cstddef>
#include <map>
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

// The error text (after the request's own prefix) when the body passed
// Limits::maxBody.
inline constexpr std::string_view kReplyTooLarge = "reply too large";

// Form fields; std::map keeps them in alphabetical order of their keys.
using Form = std::map<std::string, std::string>;

// "key=value&..." with values escaped as in URL queries (space as "+").
using ::orvalis::EncodeForm;
using ::orvalis::QueryEscape;

// The whole reply body, or the text that callers log or reply as %v
// ("Get \"URL\": why").
Result<std::string> Get(const std::string& url, const Limits& limits = {});
// POST with Content-Type application/x-www-form-urlencoded.
Result<std::string> PostForm(const std::string& url, const Form& form, const Limits& limits = {});

}  // namespace orvalis::web
