#pragma once
// What the client has seen of the service lately, kept from the requests it
// makes anyway (the poller's lists, the page's own requests): nothing is
// ever sent to find out. Each origin (scheme, host, port) counts by its
// last answer; the service is reachable while every origin asked last
// answered, so a login that failed to reach the connect host is taken back
// by the next list that reaches it.
//
// Threads: any; the lock is a leaf, never held across a request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/web_client.h"

namespace orvalis::web {

// "unreachable", "timeout", "tls", "not_service": the page reads these.
std::string_view kindName(Failure kind);

struct ServiceError {
  Failure kind = Failure::Unreachable;
  std::string text;  // as the request's failure was logged
  std::chrono::system_clock::time_point at{};
};

struct ServiceView {
  bool known = false;      // nothing asked yet: no state to show
  bool reachable = false;
  std::chrono::system_clock::time_point since{};    // when reachable took its value
  std::chrono::system_clock::time_point lastOk{};   // the last answer of any origin
  std::chrono::system_clock::time_point listsAt{};  // the last cycle whose lists both came
  std::optional<ServiceError> lastError;
};

// url is the request's; only its origin is kept.
void NoteServiceOk(std::string_view url);
void NoteServiceFailure(std::string_view url, Failure kind, std::string text);
// A poller cycle whose two lists both came.
void NoteListsFetched();

[[nodiscard]] ServiceView ServiceNow();

// Forgets everything, for tests.
void ResetServiceState();

}  // namespace orvalis::web
