#include "web/service_state.h"

#include <map>
#include <mutex>

namespace orvalis::web {
namespace {

struct Tracker {
  std::mutex mu;  // a leaf
  std::map<std::string, bool, std::less<>> answered;  // origin -> its last request answered
  ServiceView view;
};

Tracker& tracker() {
  // Never destroyed: requests may still end while the process exits.
  static auto* t = new Tracker();
  return *t;
}

// "https://host:port" of "https://host:port/path?query".
std::string_view originOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  return url.substr(0, url.find_first_of("/?#", from));
}

void settle(Tracker& t, std::chrono::system_clock::time_point now) {
  bool all = true;
  for (const auto& [origin, ok] : t.answered) all = all && ok;
  if (!t.view.known || t.view.reachable != all) t.view.since = now;
  t.view.known = true;
  t.view.reachable = all;
}

}  // namespace

std::string_view kindName(Failure kind) {
  switch (kind) {
    case Failure::Timeout: return "timeout";
    case Failure::Tls: return "tls";
    case Failure::NotService: return "not_service";
    case Failure::None:
    case Failure::Unreachable: break;
  }
  return "unreachable";
}

void NoteServiceOk(std::string_view url) {
  Tracker& t = tracker();
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(t.mu);
  t.answered.insert_or_assign(std::string(originOf(url)), true);
  t.view.lastOk = now;
  settle(t, now);
}

void NoteServiceFailure(std::string_view url, Failure kind, std::string text) {
  Tracker& t = tracker();
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(t.mu);
  t.answered.insert_or_assign(std::string(originOf(url)), false);
  t.view.lastError = ServiceError{kind, std::move(text), now};
  settle(t, now);
}

void NoteListsFetched() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  t.view.listsAt = std::chrono::system_clock::now();
}

ServiceView ServiceNow() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  return t.view;
}

void ResetServiceState() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  t.answered.clear();
  t.view = {};
}

}  // namespace orvalis::web
